// The streaming SHA-256 sink: pieces of any size give the digest of the whole text, a JSON
// writer can stream into it, and a spent sink takes nothing more.
#include "common/sha256_sink.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/ids.hpp"

namespace common {
namespace {

TEST(Sha256Sink, PiecesGiveTheDigestOfTheWhole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 300u}) {
    SCOPED_TRACE(piece);
    Sha256Sink sink;
    for (std::size_t at = 0; at < text.size(); at += piece)
      ASSERT_TRUE(sink.write_all(std::string_view(text).substr(at, piece)));
    EXPECT_EQ(sink.finish_hex().value(), sha256_hex(std::string_view(text)));
  }
  Sha256Sink empty;
  EXPECT_EQ(empty.finish_hex().value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Sink, WriterStreamsIntoItAndASpentSinkRefuses) {
  Sha256Sink sink;
  JsonWriter w(sink);
  w.begin_array().string("a\tb").f64(1.0).null().end_array();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(sink.finish_hex().value(), sha256_hex(std::string_view(R"(["a\tb",1.0,null])")));
  EXPECT_FALSE(sink.write_all("more").has_value());
  EXPECT_FALSE(sink.finish().has_value());
}

}  // namespace
}  // namespace common
