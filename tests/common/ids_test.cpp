#include "common/ids.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

TEST(HexEncode, GoldenBytes) {
  EXPECT_EQ(common::hex_encode_lower(std::vector<std::uint8_t>{0, 15, 255}), "000fff");
  EXPECT_EQ(common::hex_encode_lower(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(common::hex_encode_lower(std::string_view("\x01\xab\x7f\x80", 4)), "01ab7f80");
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  std::string hex = common::hex_encode_lower(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(0x9a * 2, 4), "9a9b");
  EXPECT_EQ(hex.substr(508), "feff");
}

TEST(Sha256, GoldenDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::sha256_hex(c.input), c.digest) << c.input.substr(0, 16);
    EXPECT_EQ(common::hex_encode_lower(common::sha256(c.input)), c.digest);
    std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(common::sha256_hex(bytes), c.digest);
  }
}

// Pieces of any size give the digest of the whole; finish() leaves the state open and a copy
// carries it.
TEST(Sha256, StreamedInPieces) {
  common::Sha256 fresh;
  EXPECT_EQ(common::hex_encode_lower(fresh.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  common::Sha256 d;
  d.update("ab");
  EXPECT_EQ(common::hex_encode_lower(d.finish()), common::sha256_hex("ab"));
  common::Sha256 copy = d;
  d.update(std::string_view("c"));
  EXPECT_EQ(common::hex_encode_lower(d.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::hex_encode_lower(copy.finish()), common::sha256_hex("ab"));
  const std::string million(1000000, 'a');
  common::Sha256 long_input;
  for (std::size_t at = 0; at < million.size(); at += 4099)
    long_input.update(std::string_view(million).substr(at, 4099));
  EXPECT_EQ(common::hex_encode_lower(long_input.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HexValidators, Table) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string zero32(32, '0');
  const std::string hex64 = hex32 + hex32;
  struct Case {
    std::string text;
    bool lower32;
    bool nonzero32;
    bool nonzero64;
  };
  const Case cases[] = {
      {hex32, true, true, false},
      {zero32, true, false, false},
      {std::string(31, '0') + "1", true, true, false},
      {hex32.substr(1), false, false, false},
      {hex32 + "0", false, false, false},
      {"0123456789ABCDEF0123456789abcdef", false, false, false},
      {"0123456789abcdeg0123456789abcdef", false, false, false},
      {" 123456789abcdef0123456789abcdef", false, false, false},
      {"", false, false, false},
      {hex64, false, false, true},
      {std::string(64, '0'), false, false, false},
      {hex64.substr(0, 63) + "A", false, false, false},
      {"A" + hex64.substr(1), false, false, false},
      {hex64.substr(1), false, false, false},
      {hex64 + "0", false, false, false},
      {hex64.substr(0, 63) + "\n", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_lower_hex_32(c.text), c.lower32) << '"' << c.text << '"';
    EXPECT_EQ(common::is_nonzero_lower_hex_32(c.text), c.nonzero32) << '"' << c.text << '"';
    EXPECT_EQ(common::is_nonzero_lower_hex_64(c.text), c.nonzero64) << '"' << c.text << '"';
  }
}

TEST(SourceIds, Table) {
  const std::string alphabet64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  struct Case {
    std::string text;
    bool valid;
    bool has_bad_char;
  };
  const Case cases[] = {
      {alphabet64, true, false},
      {alphabet64 + "a", false, false},
      {"", false, false},
      {"a", true, false},
      {"studio.a", false, true},
      {"studio a", false, true},
      {"studio/a", false, true},
      {"stüdio", false, true},
      {std::string("a\0b", 3), false, true},
      {"a\n", false, true},
      {std::string(65, 'x'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_valid_source_id(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(common::has_non_identifier_char(c.text), c.has_bad_char) << '"' << c.text << '"';
  }
}

TEST(RandomIds, AreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = common::random_hex_id_128();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_TRUE(common::is_lower_hex_32(*id)) << *id;
    EXPECT_TRUE(common::is_nonzero_lower_hex_32(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ProcessIdentity, WritesCompactMember) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object().key("transport").string("udp");
  ASSERT_TRUE(common::write_process_identity(w, "backend", 4242, 18446744073709551615u));
  ASSERT_TRUE(common::write_process_identity(w, "receiver", 0, 7));
  w.end_object();
  EXPECT_EQ(out, R"({"transport":"udp","backend":{"pid":4242,"start_ticks":18446744073709551615},)"
                 R"("receiver":{"pid":0,"start_ticks":7}})");
}

TEST(ProcessIdentity, FirstMemberHasNoComma) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  ASSERT_TRUE(common::write_process_identity(w, "backend", 4294967295u, 0));
  w.end_object();
  EXPECT_EQ(out, R"({"backend":{"pid":4294967295,"start_ticks":0}})");
}

// A sink that refuses every write.
class RefusingSink final : public common::JsonSink {
 public:
  common::IoResult<void> write_all(std::string_view) override {
    return common::io_failure(common::IoError::of_kind(common::IoErrorKind::StorageFull));
  }
};

TEST(ProcessIdentity, ReportsTheWritersError) {
  RefusingSink sink;
  common::JsonWriter w(sink);
  w.begin_object();
  auto r = common::write_process_identity(w, "backend", 1, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::StorageFull);
}

}  // namespace
