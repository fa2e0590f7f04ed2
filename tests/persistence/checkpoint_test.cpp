// Checkpoint frames: the layout walk and its refusal texts, the bounds, and agreement with the
// lz4 command-line tool in both directions.
#include "persistence/checkpoint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace persistence {
namespace {

constexpr std::string_view kIdentity = "checkpoint frame identity/size differs";
constexpr std::string_view kHeaderTruncated = "checkpoint block header truncated";
constexpr std::string_view kBound = "checkpoint block bound differs";
constexpr std::string_view kTruncated = "checkpoint block truncated";
constexpr std::string_view kTrailer = "checkpoint trailing frame or checksum absent";
constexpr std::string_view kDecode = "checkpoint decode/JSON failed";
constexpr std::string_view kExpanded = "checkpoint expanded length/string differs";

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A frame of the accepted header with content size `size`, followed by `tail` verbatim.
std::string frame_with(std::uint64_t size, const std::string& tail) {
  std::string out("\x04\x22\x4D\x18\x6C\x40", 6);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  out.push_back('\0');  // header checksum, not checked by the walk
  return out + tail;
}

// Blocks given by their size words (payload bytes are zero), then the end mark and checksum.
std::string blocks(std::initializer_list<std::uint32_t> words, std::size_t after_end = 4) {
  std::string out;
  for (std::uint32_t w : words) {
    put_le32(out, w);
    out.append(w & 0x7FFFFFFFu, '\0');
  }
  put_le32(out, 0);
  out.append(after_end, '\0');
  return out;
}

TEST(CheckpointFrame, WrittenFrameHasTheLayoutAndExpandsToTheDocument) {
  const std::string text = R"({"config_revision":7,"sources":[{"id":"a"}]})";
  auto frame = compress_checkpoint(text);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const std::string head("\x04\x22\x4D\x18\x6C\x40", 6);
  EXPECT_EQ(frame->substr(0, 6), head);
  auto document = expand_checkpoint(*frame, text.size());
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_EQ(*document, nlohmann::json::parse(text));
}

TEST(CheckpointFrame, StructuralRefusals) {
  struct Case {
    const char* name;
    std::string frame;
    std::uint64_t declared;
    std::string_view error;
  };
  const Case cases[] = {
      {"declared above bound", frame_with(4194305, blocks({1})), 4194305, kIdentity},
      {"shorter than 23 bytes", frame_with(1, std::string(7, '\0')), 1, kIdentity},
      {"content size differs", frame_with(2, blocks({1})), 1, kIdentity},
      {"wrong magic", "\x05" + frame_with(1, blocks({1})).substr(1), 1, kIdentity},
      {"block size 65537", frame_with(1, blocks({65537})), 1, kBound},
      {"uncompressed block of 65537", frame_with(1, blocks({0x80000000u | 65537})), 1, kBound},
      {"five bytes after the end mark", frame_with(1, blocks({1}, 5)), 1, kTrailer},
      {"three bytes after the end mark", frame_with(1, blocks({1}, 3)), 1, kTrailer},
      {"block runs past the end",
       frame_with(1, std::string("\x10\x00\x00\x00", 4) + std::string(10, 'x')), 1, kTruncated},
      {"size word cut short", frame_with(1, blocks({1}, 4) + "\x01\x00"), 1, kTrailer},
      {"no end mark",
       frame_with(
           1, std::string("\x01\x00\x00\x00", 4) + "x" + std::string("\x01\x00\x00\x00", 4) + "yz"),
       1, kHeaderTruncated},
  };
  for (const Case& c : cases) {
    auto result = expand_checkpoint(c.frame, c.declared);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(CheckpointFrame, ZeroSizeWordEndsTheWalk) {
  // The end mark right after the header, then the checksum of no content: the frame is whole
  // and expands to nothing, which is no JSON document.
  std::string tail;
  put_le32(tail, 0);
  put_le32(tail, 0x02CC5D05u);  // XXH32 of no bytes, seed 0
  auto result = expand_checkpoint(frame_with(0, tail), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDecode);
}

TEST(CheckpointFrame, DecoderAndDocumentRefusals) {
  auto good = compress_checkpoint(R"({"a":"b"})");
  ASSERT_TRUE(good.has_value());
  std::string bad_checksum = *good;
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x55);
  EXPECT_EQ(expand_checkpoint(bad_checksum, 9).error(), kDecode);

  for (std::string text :
       {std::string(R"({"a":1} x)"), std::string(R"({"a":1,"a":2})"), std::string("[1,")}) {
    auto frame = compress_checkpoint(text);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(expand_checkpoint(*frame, text.size()).error(), kDecode) << text;
  }
  auto spaced = compress_checkpoint("{\"a\":1} \t\r\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_TRUE(expand_checkpoint(*spaced, 11).has_value());
}

TEST(CheckpointFrame, StringsUpTo4096BytesPass) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string s4096(4096, 'v');
  const std::string s4097(4097, 'v');
  const Case cases[] = {
      {"{\"k\":\"" + s4096 + "\"}", true},
      {"{\"k\":\"" + s4097 + "\"}", false},
      {"{\"" + s4097 + "\":1}", false},
      {"{\"a\":[{\"b\":[\"" + s4097 + "\"]}]}", false},
  };
  for (const Case& c : cases) {
    auto frame = compress_checkpoint(c.text);
    ASSERT_TRUE(frame.has_value());
    auto result = expand_checkpoint(*frame, c.text.size());
    EXPECT_EQ(result.has_value(), c.ok) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(result.error(), kExpanded);
    }
  }
}

TEST(CheckpointFrame, WriterRefusesEmptyAndOversizedSnapshots) {
  EXPECT_FALSE(compress_checkpoint("").has_value());
  EXPECT_FALSE(compress_checkpoint(std::string(4194305, ' ')).has_value());
  // The largest snapshot: a 4 MiB string document, expanded exactly.
  std::string text = "\"" + std::string(4194302, 'q') + "\"";
  auto frame = compress_checkpoint(text);
  ASSERT_TRUE(frame.has_value());
  // The string itself is above the string bound, so the document is refused after expansion.
  EXPECT_EQ(expand_checkpoint(*frame, text.size()).error(), kExpanded);
}

// --- the lz4 tool as a peer ---

class Lz4Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 tool not installed";
    char pattern[] = "/tmp/checkpoint-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A snapshot of several 64 KiB blocks, compressible and not.
  static std::string large_snapshot() {
    nlohmann::json sources = nlohmann::json::array();
    for (int i = 0; i < 6000; ++i) {
      sources.push_back({{"id", "source-" + std::to_string(i)},
                         {"meters", {i * 7 % 101, i * 13 % 97}},
                         {"state", i % 3 == 0 ? "active" : "idle"}});
    }
    return nlohmann::json({{"config_revision", 3}, {"sources", sources}}).dump();
  }
  std::string dir_;
};

TEST_F(Lz4Peer, ToolDecodesWrittenCheckpointsExactly) {
  for (const std::string& text : {std::string(R"({"a":1})"), large_snapshot()}) {
    auto frame = compress_checkpoint(text);
    ASSERT_TRUE(frame.has_value());
    write(path("c.lz4"), *frame);
    ASSERT_EQ(std::system(("lz4 -dc " + path("c.lz4") + " > " + path("c.out")).c_str()), 0);
    EXPECT_EQ(read(path("c.out")), text);
  }
}

TEST_F(Lz4Peer, ToolFramesOfTheLayoutAreAcceptedAndOthersRefused) {
  const std::string text = large_snapshot();
  ASSERT_GT(text.size(), 4u * 65536u);
  write(path("in.json"), text);
  struct Case {
    const char* options;
    bool accepted;
  };
  const Case cases[] = {
      {"-B4 --content-size", true},
      {"-B4", false},                                // no content size
      {"-B5 --content-size", false},                 // 256 KiB blocks
      {"--content-size", false},                     // the tool's default 4 MiB blocks
      {"-B4 --content-size --no-frame-crc", false},  // no content checksum
      {"-B4 -BD --content-size", false},             // linked blocks
  };
  for (const Case& c : cases) {
    const std::string command =
        std::string("lz4 -q -f -c ") + c.options + " " + path("in.json") + " > " + path("in.lz4");
    ASSERT_EQ(std::system(command.c_str()), 0) << c.options;
    auto result = expand_checkpoint(read(path("in.lz4")), text.size());
    EXPECT_EQ(result.has_value(), c.accepted) << c.options;
    if (c.accepted) {
      EXPECT_EQ(*result, nlohmann::json::parse(text));
    } else {
      EXPECT_EQ(result.error(), kIdentity) << c.options;
    }
  }
}

}  // namespace
}  // namespace persistence
