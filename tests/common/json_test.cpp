// Strict JSON reader and streaming writer.
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include <fmt/format.h>

namespace common {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, KeepsMembersInWrittenOrderWithDuplicates) {
  auto n = parse_json_node(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(n->items[2].unsigned_value, 3u);
}

TEST(JsonParse, ValueTreeRefusesDuplicateMembers) {
  auto v = parse_json_value(R"({"b":1,"a":{"x":1,"x":2}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "duplicate member `x` at line 1 column 21");
  auto ok = parse_json_value(R"({"b":1,"a":2})");
  ASSERT_TRUE(ok);
  // The value form sorts members by bytes.
  EXPECT_EQ(dump_json_value(*ok), R"({"a":2,"b":1})");
}

TEST(JsonParse, RefusesNumbersItCannotKeepExactly) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"18446744073709551616", "number out of range at line 1 column 20"},
      {"-9223372036854775809", "number out of range at line 1 column 20"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[-1e400]", "number out of range at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto n = parse_json_node(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error(), c.error) << c.text;
  }
}

TEST(JsonParse, KeepsIntegersExact) {
  auto n = parse_json_node("[18446744073709551615,-9223372036854775808,9007199254740993,1.0,1e3]");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->items[0].kind, JsonKind::Unsigned);
  EXPECT_EQ(n->items[0].unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(n->items[1].kind, JsonKind::Signed);
  EXPECT_EQ(n->items[1].signed_value, INT64_MIN);
  EXPECT_EQ(n->items[2].unsigned_value, 9007199254740993ull);
  EXPECT_EQ(n->items[3].kind, JsonKind::Float);
  EXPECT_EQ(n->items[3].text, "1.0");
  EXPECT_EQ(n->items[4].text, "1e3");
}

TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse_json_node(nested(128)));
  auto deep = parse_json_node(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  JsonParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_FALSE(parse_json_node(R"({"a":{"b":{}}})", shallow));
  EXPECT_TRUE(parse_json_node(R"({"a":{"b":1}})", shallow));
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  const char* texts[] = {"", "{", "[1,]", "tru", "{\"a\":1}x", "\"\\x\"", "[1]\n,"};
  for (const char* text : texts) {
    auto n = parse_json_node(text);
    ASSERT_FALSE(n) << text;
    EXPECT_NE(n.error().find(" at line "), std::string::npos) << n.error();
  }
  auto multi = parse_json_node("{\n  \"a\": 1,\n  \"b\" 2\n}");
  ASSERT_FALSE(multi);
  EXPECT_NE(multi.error().find("at line 3 column"), std::string::npos) << multi.error();
}

TEST(JsonParse, OnlyJsonWhiteSpaceSurroundsTheValue) {
  // A byte order mark is not white space: before the value it is refused like any other byte.
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"version\":1}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto n = parse_json_node(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error(), c.error);
    auto v = parse_json_value(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
  for (const char* text : {" \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF",
                           "[\xEF\xBB\xBF"
                           "1]"}) {
    auto n = parse_json_node(text);
    EXPECT_FALSE(n) << text;
    if (!n) {
      EXPECT_NE(n.error().find(" at line 1 column "), std::string::npos) << n.error();
    }
  }
  auto spaced = parse_json_node(" \t\r\n{\"a\":1} \t\r\n");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->start, 4u);
}

TEST(JsonParse, NestedContainersKeepTheirOwnMembers) {
  // Members of inner containers finish before their parents: each lands in its own container,
  // in order, with its key and key end.
  const std::string text =
      R"({"a":[1,{"b":[],"c":{"d":[[2],[]]}},3],"e":{},"f":[[{"g":4}],5],"h":null})";
  auto n = parse_json_node(text);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(dump_json_value(json_value_from_node(*n)), text);
  ASSERT_EQ(n->keys, (std::vector<std::string>{"a", "e", "f", "h"}));
  ASSERT_EQ(n->key_ends.size(), 4u);
  EXPECT_EQ(text.substr(n->key_ends[1] - 3, 3), "\"e\"");
  const JsonNode& a = n->items[0];
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_TRUE(a.keys.empty());
  const JsonNode& inner = a.items[1];
  EXPECT_EQ(inner.keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(text.substr(inner.start, inner.end - inner.start), R"({"b":[],"c":{"d":[[2],[]]}})");
  EXPECT_EQ(inner.items[1].items[0].items[0].items[0].unsigned_value, 2u);
  EXPECT_EQ(n->items[2].items[0].items[0].keys, (std::vector<std::string>{"g"}));
  // A large array of objects: every record intact.
  std::string many = "[";
  for (int i = 0; i < 5000; ++i)
    many += (i ? "," : "") + fmt::format(R"({{"i":{},"v":[{}]}})", i, i);
  many += "]";
  auto big = parse_json_node(many);
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->items.size(), 5000u);
  for (int i = 0; i < 5000; i += 997) {
    EXPECT_EQ(big->items[i].items[0].unsigned_value, static_cast<std::uint64_t>(i));
    EXPECT_EQ(big->items[i].items[1].items[0].unsigned_value, static_cast<std::uint64_t>(i));
  }
}

TEST(JsonParse, RefusesInvalidUtf8InStrings) {
  EXPECT_FALSE(parse_json_node("\"\xff\""));
  EXPECT_FALSE(parse_json_node(R"("\ud800")"));  // lone surrogate
  auto ok = parse_json_node(R"("\u00e9\ud83d\ude00")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, OffsetsPointAfterTokens) {
  auto n = parse_json_node(R"({"key": "value", "n": 12, "o": {}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->key_ends[0], 6u);
  EXPECT_EQ(n->items[0].end, 15u);
  EXPECT_EQ(n->items[1].end, 24u);  // number end steps back over the look-ahead
  EXPECT_EQ(n->items[2].start, 31u);
  EXPECT_EQ(n->items[2].end, 33u);
  EXPECT_EQ(n->end, 34u);
  EXPECT_EQ(json_position_suffix("ab\ncd", 4), "at line 2 column 1");
}

TEST(JsonParse, ValueAndNodeConvertBothWays) {
  auto v = parse_json_value(R"({"z":[1,-2,2.5,"s",true,null],"a":{}})");
  ASSERT_TRUE(v);
  JsonNode n = json_node_from_value(*v);
  EXPECT_EQ(n.keys, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(json_value_from_node(n), *v);
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_quote(c.in), c.out);
}

TEST(JsonWrite, CompactAndPrettyForms) {
  auto write = [](bool pretty) {
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink, pretty);
    w.begin_object();
    w.key("a").u64(1);
    w.key("list").begin_array().i64(-2).f64(0.5).f64(3).end_array();
    w.key("empty").begin_array().end_array();
    w.key("obj").begin_object().end_object();
    w.key("s").string("x").key("t").boolean(true).key("n").null();
    w.end_object();
    return out;
  };
  EXPECT_EQ(write(false),
            R"({"a":1,"list":[-2,0.5,3.0],"empty":[],"obj":{},"s":"x","t":true,"n":null})");
  EXPECT_EQ(write(true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    -2,\n"
            "    0.5,\n"
            "    3.0\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"s\": \"x\",\n"
            "  \"t\": true,\n"
            "  \"n\": null\n"
            "}");
}

// A sink that takes at most `room` bytes and refuses the write that would pass it.
class SmallSink final : public JsonSink {
 public:
  explicit SmallSink(std::size_t room) : room_(room) {}
  IoResult<void> write_all(std::string_view bytes) override {
    if (out.size() + bytes.size() > room_) return io_failure(other_io_error("full"));
    out.append(bytes);
    return {};
  }
  std::string out;

 private:
  std::size_t room_;
};

TEST(JsonWrite, StopsAtTheFirstRefusedWrite) {
  SmallSink sink(8);
  JsonWriter w(sink);
  w.begin_object().key("abc").string("0123456789").key("d").u64(1).end_object();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().message(), "full");
  EXPECT_EQ(sink.out, R"({"abc":)");
}

// Nesting past the writer's inline levels and tokens longer than its inline text buffer take
// the heap paths; the text must be the same as through the value tree's dump.
TEST(JsonWrite, DeepNestingAndLongTokensMatchTheTreeDump) {
  std::string long_text(1000, 'x');
  long_text[10] = '"';
  long_text[500] = '\n';
  long_text[999] = '\\';
  for (bool pretty : {false, true}) {
    nlohmann::json tree = long_text;
    for (int depth = 0; depth < 40; ++depth) {
      tree = depth % 2 == 0 ? nlohmann::json::array({tree, depth})
                            : nlohmann::json{{long_text.substr(0, 300 + depth), tree}};
    }
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink, pretty);
    w.value(tree);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.depth(), 0u);
    EXPECT_EQ(out, tree.dump(pretty ? 2 : -1));
  }
}

TEST(JsonWrite, ValueTreeRoundTrip) {
  const std::string text =
      R"({"a":[1,-1,1.5,"x\n"],"b":{"c":null,"d":false},"e":18446744073709551615})";
  auto v = parse_json_value(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json_value(*v), text);
}

}  // namespace
}  // namespace common
