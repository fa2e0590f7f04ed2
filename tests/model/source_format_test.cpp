// Source format snapshots: the commit geometry unit of each kind of source, the liveness and
// publication checks of the geometry, and which changes of a binding a snapshot notices.
#include "model/source_format.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr const char* kRetiredOrChanged = "original commit geometry source retired or changed";

config::SourceConfig l24_source() {
  config::SourceConfig s = test_support::native_source("cap-1", 2);
  s.format = config::PcmFormat::L24;
  return s;
}

rtc::CaptureSourceBinding live_binding() {
  rtc::CaptureSourceBinding b;
  b.settings = l24_source();
  b.identity = {1, 2, 3, 4};
  b.format = rtc::CaptureFormat{.name = "L24", .values = {48000, 2, 48, 3, 96, 288}};
  b.owner_state = std::make_shared<std::atomic<std::uint8_t>>(rtc::kOwnerRunning);
  b.owner_value = 17;
  b.stop_flags = {common::make_stop_flag(), common::make_stop_flag()};
  b.publication =
      rtc::CapturePublication{.name = "cap-1",
                              .key = "0123456789abcdef0123456789abcdef",
                              .number = 3,
                              .published_generation = 5,
                              .generation = std::make_shared<std::atomic<std::uint64_t>>(5)};
  b.retire_flag = std::make_shared<std::atomic<bool>>(false);
  b.counter = 40;
  return b;
}

// The binding with fresh shared objects holding the same values.
rtc::CaptureSourceBinding rebuilt(const rtc::CaptureSourceBinding& b) {
  rtc::CaptureSourceBinding copy = b;
  copy.owner_state = std::make_shared<std::atomic<std::uint8_t>>(b.owner_state->load());
  copy.stop_flags = {common::make_stop_flag(), common::make_stop_flag()};
  copy.publication.generation =
      std::make_shared<std::atomic<std::uint64_t>>(b.publication.generation->load());
  copy.retire_flag = std::make_shared<std::atomic<bool>>(b.retire_flag->load());
  return copy;
}

TEST(SourceFormat, CommitGeometryUnitByKindOfSource) {
  config::SourceConfig pcm = l24_source();
  EXPECT_EQ(commit_geometry_unit(pcm), 1u);
  pcm.format = config::PcmFormat::L16;
  EXPECT_EQ(commit_geometry_unit(pcm), 1u);
  config::SourceConfig am824 = l24_source();
  am824.input_encoding = config::InputEncoding::Am824;
  EXPECT_EQ(commit_geometry_unit(am824), 32u);
  config::SourceConfig analysis = l24_source();
  analysis.analysis = config::AnalysisConfig{.encoding = "L32", .reason = "outside the profile"};
  EXPECT_EQ(commit_geometry_unit(analysis), 32u);
}

TEST(SourceFormat, GeometryCheckNeedsALiveBindingAndItsPublishedGeneration) {
  struct Case {
    const char* name;
    std::function<void(rtc::CaptureSourceBinding&)> change;
    std::string sentence;  // empty: the unit is given
  };
  const std::vector<Case> cases = {
      {"live", [](auto&) {}, ""},
      {"stop flag raised", [](auto& b) { b.stop_flags[1]->raise(); }, kRetiredOrChanged},
      {"retired", [](auto& b) { b.retire_flag->store(true); }, kRetiredOrChanged},
      {"owner not running", [](auto& b) { b.owner_state->store(2); }, kRetiredOrChanged},
      {"generation moved", [](auto& b) { b.publication.generation->store(6); }, kRetiredOrChanged},
      {"no retire flag", [](auto& b) { b.retire_flag.reset(); }, kRetiredOrChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::CaptureSourceBinding b = live_binding();
    c.change(b);
    auto r = check_commit_geometry(b);
    if (c.sentence.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.sentence);
    }
  }
  rtc::CaptureSourceBinding am824 = live_binding();
  am824.settings.input_encoding = config::InputEncoding::Am824;
  EXPECT_EQ(check_commit_geometry(am824).value_or(0), 32u);
}

TEST(SourceFormat, SnapshotComparisons) {
  struct Case {
    const char* name;
    std::function<rtc::CaptureSourceBinding(const rtc::CaptureSourceBinding&)> later;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const auto& b) { return b; }, true},
      {"counter advanced",
       [](const auto& b) {
         auto c = b;
         c.counter = 41;
         return c;
       },
       true},
      {"counter went back",
       [](const auto& b) {
         auto c = b;
         c.counter = 39;
         return c;
       },
       false},
      {"rebuilt with equal contents", [](const auto& b) { return rebuilt(b); }, false},
      {"one stop flag replaced",
       [](const auto& b) {
         auto c = b;
         c.stop_flags[0] = common::make_stop_flag();
         return c;
       },
       false},
      {"L16 source now AM824 input",
       [](const auto& b) {
         auto c = b;
         c.settings.input_encoding = config::InputEncoding::Am824;
         return c;
       },
       false},
      {"identity bytes",
       [](const auto& b) {
         auto c = b;
         c.identity.push_back(5);
         return c;
       },
       false},
      {"format number",
       [](const auto& b) {
         auto c = b;
         c.format.values[5] = 289;
         return c;
       },
       false},
      {"format name",
       [](const auto& b) {
         auto c = b;
         c.format.name = "L16";
         return c;
       },
       false},
      {"value beside the owner state",
       [](const auto& b) {
         auto c = b;
         c.owner_value = 18;
         return c;
       },
       false},
      // Flags raised on the same objects do not make a different binding; liveness is the
      // geometry check's question.
      {"stop raised on the same flag",
       [](const auto& b) {
         b.stop_flags[0]->raise();
         return b;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rtc::CaptureSourceBinding b = live_binding();
    const SourceFormatSnapshot snapshot = clone_source_format(b);
    EXPECT_EQ(snapshot.unit, 1u);
    EXPECT_EQ(snapshot.counter, 40u);
    EXPECT_EQ(source_format_equals(snapshot, c.later(b)), c.equal);
  }
}

TEST(SourceFormat, SnapshotKeepsTheSharedObjectsAlive) {
  std::weak_ptr<std::atomic<bool>> retire;
  SourceFormatSnapshot snapshot;
  {
    const rtc::CaptureSourceBinding b = live_binding();
    retire = b.retire_flag;
    snapshot = clone_source_format(b);
    EXPECT_EQ(snapshot.publication_key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(b.retire_flag.use_count(), 2);
  }
  EXPECT_FALSE(retire.expired());
}

}  // namespace
}  // namespace model
