// Snapshot and delta documents: the difference rules of the top level and of the source entries,
// the layout rule, JSON deep equality and the frame bound.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live/document.hpp"

namespace {

using nlohmann::json;

json doc(json sources, json extra = json::object()) {
  json d = extra;
  d["sources"] = std::move(sources);
  return d;
}

json src(const std::string& id, json members = json::object()) {
  json s = members;
  s["source_id"] = id;
  return s;
}

TEST(LiveDocuments, DeltaCases) {
  struct Case {
    const char* name;
    json a;
    json b;
    json set;
    json remove;
    json sources;
  };
  const json abc = json::array({src("a"), src("b"), src("c", {{"level", 1}})});
  const std::vector<Case> cases = {
      {"identical documents", doc(abc, {{"x", 1}}), doc(abc, {{"x", 1}}), json::object(),
       json::array(), json::array()},
      {"a source added",
       doc(abc),
       doc(json::array({src("a"), src("b"), src("c", {{"level", 1}}), src("d")})),
       {{"sources", json::array({src("a"), src("b"), src("c", {{"level", 1}}), src("d")})}},
       json::array(),
       json::array()},
      {"a source removed",
       doc(abc),
       doc(json::array({src("a"), src("b")})),
       {{"sources", json::array({src("a"), src("b")})}},
       json::array(),
       json::array()},
      {"two sources reordered",
       doc(abc),
       doc(json::array({src("b"), src("a"), src("c", {{"level", 1}})})),
       {{"sources", json::array({src("b"), src("a"), src("c", {{"level", 1}})})}},
       json::array(),
       json::array()},
      {"one member of the third source", doc(abc),
       doc(json::array({src("a"), src("b"), src("c", {{"level", 2}})})), json::object(),
       json::array(),
       json::array({{{"index", 2},
                     {"source_id", "c"},
                     {"set", {{"level", 2}}},
                     {"remove", json::array()}}})},
      {"value to null and a member gone",
       doc(abc, {{"x", 1}, {"y", 2}}),
       doc(abc, {{"x", nullptr}}),
       {{"x", nullptr}},
       json::array({"y"}),
       json::array()},
      {"a nested sources member of a source is diffed",
       doc(json::array({src("a", {{"sources", 1}})})),
       doc(json::array({src("a", {{"sources", 2}})})), json::object(), json::array(),
       json::array({{{"index", 0},
                     {"source_id", "a"},
                     {"set", {{"sources", 2}}},
                     {"remove", json::array()}}})},
      {"_live is never reported", doc(abc, {{"_live", 1}}), doc(abc, {{"_live", 2}}),
       json::object(), json::array(), json::array()},
      {"an integer turned float differs",
       doc(abc, {{"n", 1}}),
       doc(abc, {{"n", 1.0}}),
       {{"n", 1.0}},
       json::array(),
       json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json delta = live::build_delta(c.a, c.b, std::string(32, 'e'), 4, 5);
    EXPECT_EQ(delta["protocol"], 1);
    EXPECT_EQ(delta["epoch"], std::string(32, 'e'));
    EXPECT_EQ(delta["from"], "4");
    EXPECT_EQ(delta["to"], "5");
    EXPECT_TRUE(live::json_equal(delta["set"], c.set)) << delta["set"].dump();
    EXPECT_EQ(delta["remove"], c.remove);
    EXPECT_EQ(delta["sources"], c.sources);
    EXPECT_FALSE(delta.contains("_live"));
  }
}

TEST(LiveDocuments, DeepEqualityKeepsKindsApart) {
  EXPECT_TRUE(live::json_equal(json(5), json(std::uint64_t{5})));
  EXPECT_TRUE(live::json_equal(json(-5), json(std::int64_t{-5})));
  EXPECT_FALSE(live::json_equal(json(1), json(1.0)));
  EXPECT_FALSE(live::json_equal(json("1"), json(1)));
  EXPECT_FALSE(live::json_equal(json::array({1, 2}), json::array({1, 2, 3})));
  EXPECT_TRUE(live::json_equal(json{{"a", {1, 2}}}, json{{"a", {1, 2}}}));
  // A missing member at any level reads as null.
  EXPECT_TRUE(live::member_at(json{{"a", 1}}, {"a", "b"}).is_null());
  EXPECT_EQ(live::member_at(json{{"a", {{"b", 3}}}}, {"a", "b"}), 3);
}

TEST(LiveDocuments, FrameBytesAndBound) {
  const json delta = live::build_delta(doc(json::array()), doc(json::array(), {{"x", "y"}}),
                                       std::string(32, '0'), 1, 2);
  auto frame = live::delta_frame(delta, live::kMaxFrameBytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string(live::kDeltaFramePrefix) +
                        R"({"epoch":"00000000000000000000000000000000","from":"1","protocol":1,)"
                        R"("remove":[],"set":{"x":"y"},"sources":[],"to":"2"})" +
                        "\n\n");
  EXPECT_EQ(live::kDeltaFramePrefix.size(), 19u);
  EXPECT_EQ(live::kKeepaliveFrame.size(), 13u);
  EXPECT_EQ(live::kResyncFrame.size(), 33u);
  // Exactly at the bound it is written; one byte less and it is not.
  EXPECT_TRUE(live::delta_frame(delta, frame->size()));
  EXPECT_FALSE(live::delta_frame(delta, frame->size() - 1));

  // A snapshot over 8 MiB is refused; one byte of bound decides.
  const std::string big(live::kMaxFrameBytes, 'x');
  EXPECT_FALSE(live::serialize_bounded(json{{"s", big}}, live::kMaxFrameBytes));
  const std::string text = *live::serialize_bounded(json{{"b", 1}, {"a", "\n"}}, 64);
  EXPECT_EQ(text, R"({"a":"\n","b":1})");
  EXPECT_FALSE(live::serialize_bounded(json{{"b", 1}, {"a", "\n"}}, text.size() - 1));
}

}  // namespace
