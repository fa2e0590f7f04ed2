#include "model/identity_checks.hpp"

#include <gtest/gtest.h>

#include "fleet/diagnostics.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

ControlToken token(std::uint8_t fill) {
  ControlToken t{};
  t.fill(fill);
  return t;
}

TEST(AlarmIdentity, UnknownIdsFollowTheWalk) {
  config::SourceConfig config = test_support::native_source("a");
  StatusModel model = test_support::model_with({config});
  const SourceView view = *fleet::find_local_definition(model, "a");
  EXPECT_FALSE(find_unknown_alarm_id({}, view));
  EXPECT_FALSE(find_unknown_alarm_id({"a:silence:1", "a:stream_loss"}, view));
  EXPECT_TRUE(find_unknown_alarm_id({"a:leg_b_loss"}, view));  // no second leg
  EXPECT_TRUE(find_unknown_alarm_id({"a:silence:3"}, view));
  model.native_sources.at("a").config.analysis = config::AnalysisConfig{.encoding = "L24"};
  EXPECT_TRUE(find_unknown_alarm_id({"a:silence:1"}, view));
  EXPECT_EQ(count_source_detectors(view), 1u);
}

struct BindingCase {
  const char* name;
  ControlBinding binding;
  const char* error;  // nullptr: succeeds
};

TEST(ControlBindingCheck, Table) {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  NativeSourceModel& source = model.native_sources.at("a");
  source.control_catalogue = {"a:silence:1", "a:silence:2", "a:stream_loss"};
  source.silence_detectors[0].state = DetectorState::PendingClear;
  source.silence_detectors[1].state = DetectorState::PendingRaise;
  source.stream_detector.state = DetectorState::Active;
  const char* count = "invalid control binding revision/count";
  const char* catalogue = "invalid control binding catalogue";
  const std::vector<BindingCase> cases{
      {"no revision, no alarms", {}, nullptr},
      {"revision 0 without alarms", {.revision = 0}, count},
      {"alarms without revision", {.bound_alarms = {{"a:silence:1", token(1)}}}, count},
      {"pending_clear detector",
       {.revision = 4, .bound_alarms = {{"a:silence:1", token(1)}}},
       nullptr},
      {"pending_raise detector",
       {.revision = 4, .bound_alarms = {{"a:silence:2", token(1)}}},
       catalogue},
      {"zero token", {.revision = 4, .bound_alarms = {{"a:silence:1", token(0)}}}, catalogue},
      {"repeated token",
       {.revision = 4, .bound_alarms = {{"a:silence:1", token(1)}, {"a:stream_loss", token(1)}}},
       catalogue},
      {"not in the catalogue",
       {.revision = 4, .bound_alarms = {{"a:near_full_scale:1", token(1)}}},
       catalogue},
      {"as many as the catalogue",
       {.revision = 4,
        .bound_alarms = {{"a:silence:1", token(1)},
                         {"a:stream_loss", token(2)},
                         {"a:silence:1", token(3)}}},
       nullptr},
      {"one more than the catalogue",
       {.revision = 4,
        .bound_alarms = {{"a:silence:1", token(1)},
                         {"a:stream_loss", token(2)},
                         {"a:silence:1", token(3)},
                         {"a:silence:1", token(4)}}},
       count},
  };
  for (const BindingCase& c : cases) {
    auto result = check_control_binding(source, c.binding);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->size(), c.binding.bound_alarms.size()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  const auto tokens = check_control_binding(
      source,
      {.revision = 1, .bound_alarms = {{"a:stream_loss", token(9)}, {"a:silence:1", token(2)}}});
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens->begin(), token(2));  // ascending byte order
}

}  // namespace
}  // namespace model
