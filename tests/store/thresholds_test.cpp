// Detector thresholds as the stored documents carry them: text and list readers, the compact
// text, the digest stream and the value form.
#include "store/thresholds.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"

namespace store {
namespace {

using ::testing::StartsWith;

constexpr const char* kDefaults =
    R"({"silence_enabled":true,"silence_raise_dbfs":-60.0,"silence_clear_dbfs":-57.0,)"
    R"("silence_raise_ns":10000000000,"silence_clear_ns":2000000000,)"
    R"("near_full_scale_enabled":true,"near_full_scale_dbfs":-0.1,)"
    R"("near_full_scale_raise_ns":1000000000,"near_full_scale_clear_ns":2000000000})";

std::string compact(const ChannelThresholds& t) {
  std::string out;
  write_channel_thresholds(out, t);
  return out;
}

TEST(ChannelThresholds, TextReaderDefaultsAndForms) {
  struct Case {
    const char* text;
    ChannelThresholds expected;
  };
  ChannelThresholds silence_off;
  silence_off.silence_enabled = false;
  ChannelThresholds array_form = silence_off;
  array_form.silence_raise_dbfs = -50.0;
  ChannelThresholds integral;
  integral.silence_raise_dbfs = -50.0;
  integral.near_full_scale_dbfs = 0.0;
  const Case cases[] = {
      {"{}", ChannelThresholds{}},
      {"[]", ChannelThresholds{}},
      {R"({"silence_enabled":false})", silence_off},
      {"[false, -50]", array_form},
      {R"({"silence_raise_dbfs":-50,"near_full_scale_dbfs":0})", integral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = read_channel_thresholds(c.text);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(compact(*t), compact(c.expected));
  }
  EXPECT_EQ(compact(ChannelThresholds{}), kDefaults);
}

TEST(ChannelThresholds, TextReaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"silence_raise_ns":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"silence_raise_ns":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"silence_raise_dbfs":null})", "invalid type: null, expected f64"},
      {R"({"silence_raise_dbfs":"-60"})", R"(invalid type: string "-60", expected f64)"},
      {R"({"silence_enabled":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"silence_threshold":1})",
       "unknown field `silence_threshold`, expected one of `silence_enabled`, "
       "`silence_raise_dbfs`, `silence_clear_dbfs`, `silence_raise_ns`, `silence_clear_ns`, "
       "`near_full_scale_enabled`, `near_full_scale_dbfs`, `near_full_scale_raise_ns`, "
       "`near_full_scale_clear_ns`"},
      {R"({"silence_enabled":true,"silence_enabled":true})", "duplicate field `silence_enabled`"},
      {"[true,-60,-57,1,2,true,-0.1,1,2,true]",
       "invalid length 10, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct ChannelThresholds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = read_channel_thresholds(c.text);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), StartsWith(c.error));
    EXPECT_THAT(t.error(), ::testing::HasSubstr(" at line 1 column "));
  }
}

TEST(ChannelThresholds, ListReaderFromValue) {
  auto list = read_channel_thresholds_list(
      nlohmann::json::parse(R"([{}, [false], {"near_full_scale_enabled":false}])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].silence_enabled);
  EXPECT_FALSE((*list)[1].silence_enabled);
  EXPECT_FALSE((*list)[2].near_full_scale_enabled);

  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"[{}, 7]", "invalid type: integer `7`, expected struct ChannelThresholds"},
      {R"({"silence_enabled":true})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"zz":1,"aa":1}])", "unknown field `aa`, expected one of `silence_enabled`, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = read_channel_thresholds_list(nlohmann::json::parse(c.value));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
}

class RecordingSink final : public common::JsonSink {
 public:
  explicit RecordingSink(std::size_t limit) : limit_(limit) {}
  common::IoResult<void> write_all(std::string_view bytes) override {
    if (bytes_.size() + bytes.size() > limit_)
      return std::unexpected(common::IoError::of_kind(common::IoErrorKind::StorageFull));
    bytes_.append(bytes);
    return {};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
};

TEST(ChannelThresholds, DigestStreamCoversExactlyTheCompactText) {
  ChannelThresholds quiet;
  quiet.silence_raise_dbfs = -72.5;
  const std::vector<ChannelThresholds> list{ChannelThresholds{}, quiet};
  RecordingSink sink(1 << 20);
  ASSERT_TRUE(write_detector_thresholds(sink, list));
  std::string expected = std::string("[") + kDefaults + "," + kDefaults + "]";
  expected.replace(expected.rfind("-60.0"), 5, "-72.5");
  EXPECT_EQ(sink.bytes(), expected);

  RecordingSink empty(1 << 20);
  ASSERT_TRUE(write_detector_thresholds(empty, {}));
  EXPECT_EQ(empty.bytes(), "[]");

  RecordingSink full(40);
  auto r = write_detector_thresholds(full, list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_storage_full());
}

TEST(ChannelThresholds, NonFiniteLevelsAreWrittenAsNullAndDoNotReadBack) {
  ChannelThresholds t;
  t.silence_raise_dbfs = std::numeric_limits<double>::infinity();
  t.near_full_scale_dbfs = std::nan("");
  const std::string text = compact(t);
  EXPECT_THAT(text, StartsWith(R"({"silence_enabled":true,"silence_raise_dbfs":null,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("near_full_scale_dbfs":null,)"));
  EXPECT_FALSE(read_channel_thresholds(text));

  nlohmann::json value = thresholds_to_value(t);
  EXPECT_TRUE(value["silence_raise_dbfs"].is_null());
  EXPECT_TRUE(value["near_full_scale_dbfs"].is_null());
}

TEST(ChannelThresholds, ValueFormHoldsAllNineMembers) {
  nlohmann::json value = thresholds_to_value(ChannelThresholds{});
  EXPECT_EQ(value.size(), 9u);
  EXPECT_EQ(value["silence_raise_ns"].get<std::uint64_t>(), 10000000000u);
  EXPECT_EQ(value["near_full_scale_dbfs"].get<double>(), -0.1);
  EXPECT_EQ(common::dump_json_value(value),
            R"({"near_full_scale_clear_ns":2000000000,"near_full_scale_dbfs":-0.1,)"
            R"("near_full_scale_enabled":true,"near_full_scale_raise_ns":1000000000,)"
            R"("silence_clear_dbfs":-57.0,"silence_clear_ns":2000000000,"silence_enabled":true,)"
            R"("silence_raise_dbfs":-60.0,"silence_raise_ns":10000000000})");
}

}  // namespace
}  // namespace store
