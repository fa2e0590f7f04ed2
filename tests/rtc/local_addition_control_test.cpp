// Exact single-source additions and closes of a configuration, the private local route's
// classification, and the saved-configuration check of the terminal intake, each as a table
// over small configurations built from one base.
#include "rtc/local_addition_control.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace rtc::local_addition_control {
namespace local_addition_control_test {

config::ThresholdGroup group_of(std::string_view id, double raise = -60.0) {
  config::ThresholdGroup g;
  g.source_id = std::string(id);
  g.channels = {1, 2};
  g.thresholds.silence_raise_dbfs = raise;
  return g;
}

config::EditableConfig base_config() {
  config::EditableConfig c;
  c.version = 1;
  c.sources = {test_support::native_source("a"), test_support::native_source("b")};
  c.sources[1].port = 5006;
  c.thresholds = {group_of("a"), group_of("b")};
  c.audio_quality.source_ids = {"a", "b"};
  return c;
}

config::EditableConfig with_c(config::EditableConfig c) {
  config::SourceConfig added = test_support::native_source("c");
  added.port = 5008;
  c.sources.push_back(added);
  c.thresholds.push_back(group_of("c"));
  return c;
}

TEST(LocalAdditionControl, ExactAdditionTable) {
  struct Case {
    const char* name;
    void (*change)(config::EditableConfig&);
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"plain addition", [](config::EditableConfig&) {}, ""},
      {"another threshold changed",
       [](config::EditableConfig& c) { c.thresholds[0].thresholds.silence_raise_dbfs = -50; },
       std::string(kAdditionNotExact)},
      {"survivors reordered",
       [](config::EditableConfig& c) { std::swap(c.sources[0], c.sources[1]); },
       std::string(kAdditionNotExact)},
      {"settings changed", [](config::EditableConfig& c) { c.audio_quality.raise_ms = 1; },
       std::string(kAdditionNotExact)},
      {"HTTP sources changed",
       [](config::EditableConfig& c) { c.http_audio_sources.emplace_back(); },
       std::string(kAdditionNotExact)},
      {"version changed", [](config::EditableConfig& c) { c.version = 2; },
       std::string(kAdditionNotExact)},
      {"added twice",
       [](config::EditableConfig& c) { c.sources.push_back(c.sources.back()); },
       std::string(kAdditionNotExact)},
      {"disabled addition", [](config::EditableConfig& c) { c.sources.back().enabled = false; },
       std::string(kAdditionNotEnabled)},
  };
  for (const Case& c : cases) {
    config::EditableConfig next = with_c(base_config());
    c.change(next);
    auto added = check_exact_addition(base_config(), next, "c");
    if (c.expected.empty()) {
      ASSERT_TRUE(added.has_value()) << c.name << ": " << added.error();
      EXPECT_EQ(added->source_id, "c");
    } else {
      ASSERT_FALSE(added.has_value()) << c.name;
      EXPECT_EQ(added.error(), c.expected) << c.name;
    }
  }
  // A source the old configuration already has is no addition.
  EXPECT_EQ(check_exact_addition(base_config(), with_c(base_config()), "a").error(),
            kAdditionNotExact);
}

TEST(LocalAdditionControl, ExactCloseTable) {
  const config::EditableConfig old_config = with_c(base_config());
  struct Case {
    const char* name;
    config::EditableConfig next;
    bool accepted;
  };
  config::EditableConfig settings_kept = base_config();
  config::EditableConfig threshold_kept = base_config();
  threshold_kept.thresholds.push_back(group_of("c"));
  config::EditableConfig other_changed = base_config();
  other_changed.sources[0].label = "renamed";
  config::EditableConfig reordered = base_config();
  std::swap(reordered.sources[0], reordered.sources[1]);
  config::EditableConfig selected_old = with_c(base_config());
  selected_old.audio_quality.source_ids = {"a", "b", "c"};
  const Case cases[] = {
      {"source with its thresholds and settings entries", settings_kept, true},
      {"its threshold left behind", threshold_kept, false},
      {"a survivor changed", other_changed, false},
      {"survivors reordered", reordered, false},
      {"nothing removed", old_config, false},
  };
  for (const Case& c : cases) {
    auto closed = check_exact_close(old_config, c.next, "c");
    EXPECT_EQ(closed.has_value(), c.accepted) << c.name;
    if (!closed) {
      EXPECT_EQ(closed.error(), kCloseNotExact) << c.name;
    }
  }
  // The settings block loses the closed source's entries and must then equal the new one.
  EXPECT_TRUE(check_exact_close(selected_old, base_config(), "c").has_value());
  config::EditableConfig changed_setting = base_config();
  changed_setting.audio_quality.clear_ms = 7;
  EXPECT_FALSE(check_exact_close(selected_old, changed_setting, "c").has_value());
}

TEST(LocalAdditionControl, PrivateRouteClassification) {
  const config::EditableConfig base = base_config();
  auto added = classify_private_route_change(base, with_c(base));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(std::get<Addition>(*added).source_id, "c");

  auto removed = classify_private_route_change(with_c(base), base);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(std::get<Removal>(*removed).source_id, "c");

  config::EditableConfig disabled = with_c(base);
  disabled.sources.back().enabled = false;
  EXPECT_EQ(classify_private_route_change(disabled, base).error(), kDisabledRemoval);
  EXPECT_EQ(classify_private_route_change(base, base).error(), kNoSingleChange);

  config::EditableConfig added_and_changed = with_c(base);
  added_and_changed.thresholds[1].thresholds.silence_raise_dbfs = -40;
  EXPECT_EQ(classify_private_route_change(base, added_and_changed).error(), kAdditionNotExact);
}

config::AppliedConfigRef applied_at(config::EditableConfig c, std::uint64_t revision) {
  return std::make_shared<const config::AppliedConfig>(
      config::AppliedConfig{std::move(c), revision, 0});
}

TEST(LocalAdditionControl, TerminalIntakeSaveTable) {
  const auto applied = applied_at(base_config(), 4);
  const auto open_parent = [&] {
    TerminalIntakeParent p;
    p.terminal_phase = kTerminalIntakePhase;
    p.observation_cutoff_ns = 1000;
    p.applied = applied;
    return p;
  };
  // The intake must be open, its cutoff still ahead.
  TerminalIntakeParent ended = open_parent();
  EXPECT_EQ(check_terminal_intake_save(ended, applied, 1000).error(), kIntakeEnded);
  ended.terminal_phase = 2;
  EXPECT_EQ(check_terminal_intake_save(ended, applied, 10).error(), kIntakeEnded);

  // A save that repeats the applied configuration is accepted without being observed.
  TerminalIntakeParent p = open_parent();
  EXPECT_TRUE(check_terminal_intake_save(p, applied_at(base_config(), 4), 10).has_value());
  EXPECT_EQ(p.observed_saved, nullptr);

  // An unadmitted addition is accepted and observed; a second, different save is refused.
  const auto addition = applied_at(with_c(base_config()), 5);
  EXPECT_TRUE(check_terminal_intake_save(p, addition, 10).has_value());
  EXPECT_EQ(p.observed_saved, addition);
  EXPECT_TRUE(check_terminal_intake_save(p, addition, 11).has_value());
  EXPECT_EQ(check_terminal_intake_save(p, applied_at(with_c(base_config()), 5), 11).error(),
            kIntakeObservedChanged);

  // A threshold-only change is not an addition; an older revision is invalid.
  TerminalIntakeParent q = open_parent();
  config::EditableConfig threshold_only = base_config();
  threshold_only.thresholds[0].thresholds.silence_raise_dbfs = -45;
  EXPECT_EQ(check_terminal_intake_save(q, applied_at(threshold_only, 5), 10).error(),
            kIntakeNotAddition);
  EXPECT_EQ(check_terminal_intake_save(q, applied_at(threshold_only, 3), 10).error(),
            kIntakeRevisionInvalid);
  config::EditableConfig bad_addition = with_c(base_config());
  bad_addition.thresholds[0].thresholds.silence_raise_dbfs = -45;
  EXPECT_EQ(check_terminal_intake_save(q, applied_at(bad_addition, 5), 10).error(),
            kAdditionNotExact);

  // With an operation in flight only its own desired configuration passes.
  TerminalIntakeParent busy = open_parent();
  busy.in_flight_desired = addition;
  EXPECT_TRUE(check_terminal_intake_save(busy, addition, 10).has_value());
  EXPECT_EQ(check_terminal_intake_save(busy, applied_at(with_c(base_config()), 5), 10).error(),
            kIntakeDesiredDiffers);

  // With a close pending the save must equal the close's desired configuration.
  TerminalIntakeParent closing = open_parent();
  closing.close_desired = applied_at(base_config(), 6);
  EXPECT_TRUE(check_terminal_intake_save(closing, applied_at(base_config(), 6), 10).has_value());
  EXPECT_EQ(check_terminal_intake_save(closing, addition, 10).error(), kIntakeDesiredDiffers);

  // The current saved configuration passes unless a capture stop is pending.
  TerminalIntakeParent saved = open_parent();
  saved.current_saved = addition;
  EXPECT_TRUE(check_terminal_intake_save(saved, addition, 10).has_value());
  saved.capture_stop_pending = true;
  EXPECT_EQ(check_terminal_intake_save(saved, addition, 10).error(), kIntakeDesiredDiffers);
}

}  // namespace local_addition_control_test
}  // namespace rtc::local_addition_control
