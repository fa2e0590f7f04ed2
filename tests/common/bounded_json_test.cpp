// Bounded JSON sinks: exact bounds, refusals that take nothing, and the pretty channels member.
#include "common/bounded_json.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace common {
namespace {

struct BufferSinkCase {
  const char* name;
  std::size_t bound;
  IoErrorKind kind;
  const char* message;
  IoResult<void> (*write)(std::string&, std::string_view);
};

const BufferSinkCase kBufferSinks[] = {
    {"32k", 32'768, IoErrorKind::Other, "Retained PCM aggregate metadata bound",
     &write_bounded_32k},
    {"64k", 65'536, IoErrorKind::InvalidData, "export job record exceeds 64 KiB envelope",
     &write_bounded_64k},
};

TEST(BoundedJsonBuffer, FillsExactlyToTheBoundAndRefusesOneByteMore) {
  for (const auto& c : kBufferSinks) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    ASSERT_TRUE(c.write(buffer, std::string(c.bound - 1, 'a')));
    ASSERT_TRUE(c.write(buffer, "b"));
    EXPECT_EQ(buffer.size(), c.bound);

    auto refused = c.write(buffer, "c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(buffer.size(), c.bound);
    EXPECT_EQ(buffer.back(), 'b');

    // A zero-byte write succeeds even at the bound.
    EXPECT_TRUE(c.write(buffer, ""));
  }
}

TEST(BoundedJsonBuffer, RefusedWriteAppendsNothingEvenWhenPartOfItWouldFit) {
  for (const auto& c : kBufferSinks) {
    SCOPED_TRACE(c.name);
    std::string buffer(c.bound - 10, 'x');
    EXPECT_FALSE(c.write(buffer, std::string(11, 'y')));
    EXPECT_EQ(buffer, std::string(c.bound - 10, 'x'));
    EXPECT_TRUE(c.write(buffer, std::string(10, 'y')));
    EXPECT_EQ(buffer.size(), c.bound);
  }
}

// A JSON string document of exactly n bytes (quotes included).
std::string document_of(std::size_t n) {
  return std::string(n - 2, 'd');
}

TEST(BoundedJsonBuffer, WholeDocumentsThroughTheWriter) {
  {
    BoundedBuffer64k sink;
    ASSERT_TRUE(write_json(sink, document_of(65'536)));
    EXPECT_EQ(sink.text().size(), 65'536u);
  }
  {
    BoundedBuffer64k sink;
    auto r = write_json(sink, document_of(65'537));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "export job record exceeds 64 KiB envelope");
  }
  {
    BoundedBuffer32k sink;
    ASSERT_TRUE(write_json(sink, document_of(32'768)));
    EXPECT_EQ(sink.take().size(), 32'768u);
  }
  {
    BoundedBuffer32k sink;
    auto r = write_json(sink, document_of(32'769));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().message(), "Retained PCM aggregate metadata bound");
  }
}

TEST(BoundedJsonBuffer, WriterStopsAtTheFirstRefusalAndKeepsThePartialDocument) {
  // 10,000 elements of "1234," take about 50 KB: more than the 32 KiB bound.
  std::vector<std::uint64_t> numbers(10'000, 1234);
  BoundedBuffer32k sink;
  auto r = write_json(sink, numbers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Retained PCM aggregate metadata bound");
  // The partial document stays, within the bound, with no byte of a refused write in it.
  EXPECT_LE(sink.text().size(), 32'768u);
  EXPECT_GT(sink.text().size(), 32'760u);
  EXPECT_EQ(sink.text().front(), '[');
  EXPECT_TRUE(sink.text().ends_with("1234") || sink.text().ends_with(","));
}

TEST(JsonByteBudget, CountsWithoutKeepingAndRefusesPastTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t used;
    std::uint64_t limit;
    std::uint64_t n;
    bool accepted;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"empty write at limit 0", 0, 0, 0, true},
      {"one byte at limit 0", 0, 0, 1, false},
      {"exactly to the limit", 90, 100, 10, true},
      {"one past the limit", 90, 100, 11, false},
      {"zero bytes when full", 100, 100, 0, true},
      {"sum that would wrap", kMax - 1, kMax, 2, false},
      {"sum that reaches the maximum", kMax - 1, kMax, 1, true},
      {"huge write", 0, 100, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t used = c.used;
    auto r = charge_json_byte_budget(used, c.limit, c.n);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(used, c.used + c.n);
    } else {
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
      EXPECT_EQ(r.error().message(), "lineage JSON byte bound");
    }
  }
}

TEST(JsonByteBudget, BoundsAWholeDocument) {
  const std::string text = R"({"a":[1,2,3]})";
  {
    JsonByteBudget budget(text.size());
    ASSERT_TRUE(write_json(budget, *parse_json_value(text)));
    EXPECT_EQ(budget.used(), text.size());
  }
  {
    JsonByteBudget budget(text.size() - 1);
    auto r = write_json(budget, *parse_json_value(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lineage JSON byte bound");
    EXPECT_LT(budget.used(), text.size());
  }
  {
    JsonByteBudget budget(0);
    EXPECT_TRUE(budget.write_all(""));
    EXPECT_FALSE(budget.write_all("{"));
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(WriteChannelsPretty, GoldenLayouts) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> channels;
    bool member_before;
    const char* expected;
  };
  const Case cases[] = {
      {"empty list", {}, false, "{\n  \"channels\": []\n}"},
      {"one element", {3}, false, "{\n  \"channels\": [\n    3\n  ]\n}"},
      {"after another member",
       {1, 2, 18446744073709551615u},
       true,
       "{\n  \"id\": \"p\",\n  \"channels\": [\n    1,\n    2,\n    18446744073709551615\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink, /*pretty=*/true);
    w.begin_object();
    if (c.member_before) w.key("id").string("p");
    write_channels_pretty(w, c.channels);
    w.end_object();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(WriteChannelsPretty, NestedMemberIndentsFromItsOwnLevel) {
  std::string out;
  StringSink sink(out);
  JsonWriter w(sink, true);
  w.begin_object().key("programme").begin_object();
  const std::uint64_t channels[] = {5, 6};
  write_channels_pretty(w, channels);
  w.end_object().end_object();
  EXPECT_EQ(out, "{\n  \"programme\": {\n    \"channels\": [\n      5,\n      6\n    ]\n  }\n}");
}

TEST(WriteChannelsPretty, RefusalOfTheSinkEndsInTheWriterStatus) {
  JsonByteBudget budget(8);
  JsonWriter w(budget, true);
  w.begin_object();
  const std::uint64_t channels[] = {1, 2, 3};
  write_channels_pretty(w, channels);
  w.end_object();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().message(), "lineage JSON byte bound");
  EXPECT_LE(budget.used(), 8u);
}

}  // namespace
}  // namespace common
