// The gate runtime projections enter the status model through: every refusal in the order the
// gate checks, in publication mode; the window mode's first projection; staleness and terminal
// projections; the display mode with a retired registration; and when a refusal asks for a
// fresh read of the source.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "rtc/local_audit_batch.hpp"

namespace rtc::audit_projection_test {
namespace {

constexpr std::uint64_t kBound = 1'000'000;

struct GateRig {
  ProjectionSourceTable table;
  RegistrationHandle registration = std::make_shared<ProjectionRegistration>();
  PublicationOrigin origin{"owner-0", {0, 1, 2, 3, 4, 5}};

  GateRig() {
    ProjectionSourceRecord record;
    record.registration = registration;
    record.recorded_origin = origin;
    record.applied_prefix = 0;
    record.threshold_revision = 3;
    record.settings = ProjectionSettingsSlot{7, "{\"policy\":1}", {"id", "name", "{}", "{\"policy\":1}"}};
    record.definition = "def";
    record.telemetry_time_ns = 500;
    record.control_binding = ProjectionControlBinding{"cat", 2, 4};
    table.emplace("a", std::move(record));
  }
  ProjectionSourceRecord& record() { return table.at("a"); }

  RuntimeProjection projection(std::uint64_t prefix = 1) const {
    RuntimeProjection p;
    p.source_id = "a";
    p.registration_source_id = "a";
    p.origin = origin;
    p.sequence = prefix;
    p.audit_prefix = prefix;
    p.display_sequence = prefix;
    p.time_ns = 100 + prefix;
    p.threshold_revision = 3;
    p.settings_revision = 7;
    p.projected_policy = "{\"policy\":1}";
    p.body.definition = "def";
    p.body.channels = 2;
    p.body.sample_rate = 48000;
    p.body.meter_dbfs = {-20.0, -18.5};
    p.body.packets_received = 10;
    p.body.evidence_time_ns = 400;
    return p;
  }

  std::expected<void, ProjectionRefusal> publish(RuntimeProjection p) {
    return apply_runtime_projection(table, std::move(p), kBound, &registration,
                                    ProjectionMode::Publication);
  }
};

TEST(RuntimeProjectionGate, PublicationRefusalsInOrder) {
  struct Case {
    const char* what;
    std::function<void(GateRig&, RuntimeProjection&)> change;
    const char* refusal;
  };
  const Case cases[] = {
      {"unknown source", [](GateRig&, RuntimeProjection& p) { p.source_id = "zz"; },
       "unknown external source"},
      {"no settings slot", [](GateRig& g, RuntimeProjection&) { g.record().settings.reset(); },
       "external settings revision is not applied"},
      {"other settings revision", [](GateRig&, RuntimeProjection& p) { p.settings_revision = 8; },
       "external settings revision differs from slot"},
      {"other projected policy", [](GateRig&, RuntimeProjection& p) { p.projected_policy = "{}"; },
       "external projected policy differs from applied settings"},
      {"other local policy",
       [](GateRig&, RuntimeProjection& p) {
         p.source_local_policy = SourceLocalPolicy{"id", "other", "{}", "{\"policy\":1}"};
       },
       "source-local policy differs from canonical applied settings"},
      {"another registration",
       [](GateRig& g, RuntimeProjection&) {
         g.record().registration = std::make_shared<ProjectionRegistration>();
       },
       "external projection route/sequence/time mismatch"},
      {"other origin figures", [](GateRig&, RuntimeProjection& p) { p.origin.figures[0] = 9; },
       "external projection route/sequence/time mismatch"},
      {"time at the bound", [](GateRig&, RuntimeProjection& p) { p.time_ns = kBound; },
       "external projection route/sequence/time mismatch"},
      {"zero display sequence", [](GateRig&, RuntimeProjection& p) { p.display_sequence = 0; },
       "external projection route/sequence/time mismatch"},
      {"source ids differ", [](GateRig&, RuntimeProjection& p) { p.registration_source_id = "b"; },
       "external projection route/sequence/time mismatch"},
      {"prefix skips one",
       [](GateRig&, RuntimeProjection& p) { p.audit_prefix = p.sequence = p.display_sequence = 2; },
       "audit batch prefix mismatch"},
      {"no prefix applied yet", [](GateRig& g, RuntimeProjection&) { g.record().applied_prefix.reset(); },
       "audit batch prefix mismatch"},
      {"other definition", [](GateRig&, RuntimeProjection& p) { p.body.definition = "x"; },
       "projection definition mismatch"},
      {"no channels", [](GateRig&, RuntimeProjection& p) { p.body.channels = 0; },
       "invalid native projection shape/identity/time"},
      {"identity without observation",
       [](GateRig&, RuntimeProjection& p) { p.body.source_identity = "id"; },
       "projected source identity lacks original observation tuple"},
      {"evidence after telemetry", [](GateRig&, RuntimeProjection& p) { p.body.evidence_time_ns = 501; },
       "projected evidence exceeds original telemetry time"},
      {"meter above full scale", [](GateRig&, RuntimeProjection& p) { p.body.meter_dbfs[1] = 0.5; },
       "invalid projected meter"},
      {"meter not a number",
       [](GateRig&, RuntimeProjection& p) {
         p.body.meter_dbfs[0] = std::numeric_limits<double>::quiet_NaN();
       },
       "invalid projected meter"},
      {"late above received", [](GateRig&, RuntimeProjection& p) { p.body.packets_late = 11; },
       "invalid projected counters"},
      {"evidence without identity", [](GateRig&, RuntimeProjection& p) { p.current_evidence = true; },
       "projection without source identity carries current evidence"},
      {"other catalogue",
       [](GateRig&, RuntimeProjection& p) { p.control_binding = ProjectionControlBinding{"x", 2, 4}; },
       "invalid control binding catalogue"},
      {"other binding count",
       [](GateRig&, RuntimeProjection& p) { p.control_binding = ProjectionControlBinding{"cat", 2, 5}; },
       "invalid control binding revision/count"},
      {"other threshold revision", [](GateRig&, RuntimeProjection& p) { p.threshold_revision = 4; },
       "external threshold revision mismatch"},
      {"terminal with an open finding",
       [](GateRig&, RuntimeProjection& p) {
         p.terminal = true;
         p.current_evidence = true;
         p.body.source_identity = "id";
         p.body.observation_tuple = 1;
       },
       "terminal projection retains current source evidence"},
  };
  for (const Case& c : cases) {
    GateRig g;
    RuntimeProjection p = g.projection();
    c.change(g, p);
    const RuntimeProjection sent = p;
    auto refused = g.publish(std::move(p));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().message, c.refusal) << c.what;
    EXPECT_EQ(refused.error().projection.time_ns, sent.time_ns) << c.what << ": handed back";
    if (g.table.contains("a")) {
      EXPECT_FALSE(g.record().stored.has_value()) << c.what;
      EXPECT_EQ(g.record().applied_prefix, c.what == std::string("no prefix applied yet")
                                               ? std::nullopt
                                               : std::optional<std::uint64_t>(0))
          << c.what;
    }
  }

  GateRig g;
  ASSERT_TRUE(g.publish(g.projection(1)).has_value());
  EXPECT_EQ(g.record().applied_prefix, 1u);
  EXPECT_FALSE(g.record().refresh_pending);
  ASSERT_TRUE(g.publish(g.projection(2)).has_value());
  EXPECT_EQ(g.record().stored->sequence, 2u);
}

TEST(RuntimeProjectionGate, StaleAndPostTerminalProjections) {
  GateRig g;
  ASSERT_TRUE(g.publish(g.projection(1)).has_value());
  // A projection whose display sequence does not pass the stored sequence is stale.
  RuntimeProjection same = g.projection(2);
  same.display_sequence = 1;
  EXPECT_EQ(g.publish(same).error().message, "stale or post-terminal external projection");
  RuntimeProjection older = g.projection(2);
  older.time_ns = 50;
  EXPECT_EQ(g.publish(older).error().message, "stale or post-terminal external projection");

  RuntimeProjection last = g.projection(2);
  last.terminal = true;
  ASSERT_TRUE(g.publish(last).has_value());
  EXPECT_EQ(g.publish(g.projection(3)).error().message,
            "stale or post-terminal external projection");
}

TEST(RuntimeProjectionGate, WindowModeTakesOnlyAConsistentFirstProjection) {
  struct Case {
    const char* what;
    ProjectionWindow window;
    std::uint64_t sequence;
    bool accepted;
  };
  const Case cases[] = {
      {"both zero", {0, 0}, 1, true},
      {"first above last", {3, 2}, 1, false},
      {"one zero", {0, 4}, 1, false},
      {"last not below the display sequence", {1, 5}, 1, false},
      {"second projection sequence", {0, 0}, 2, false},
  };
  for (const Case& c : cases) {
    GateRig g;
    g.record().applied_prefix.reset();
    RuntimeProjection p = g.projection(1);
    p.sequence = c.sequence;
    p.audit_prefix = c.window.first;
    p.display_sequence = 5;
    auto checked = check_external_projection(g.table, p, kBound, g.registration, c.window);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error(), "invalid initial read/event transaction") << c.what;
    }
    if (checked) {
      EXPECT_EQ(g.record().applied_display, 1u) << c.what;
      EXPECT_EQ(g.record().applied_prefix, 0u) << c.what;
      // A source that already has a projection refuses the window mode after the staleness test.
      RuntimeProjection again = p;
      again.display_sequence = 9;
      again.time_ns += 1;
      EXPECT_EQ(check_external_projection(g.table, again, kBound, g.registration, {0, 0}).error(),
                "invalid initial read/event transaction");
    }
  }
}

TEST(RuntimeProjectionGate, DisplayModeAndTheRefreshFlag) {
  GateRig g;
  ASSERT_TRUE(g.publish(g.projection(1)).has_value());
  RuntimeProjection shown = g.projection(2);
  shown.audit_prefix = 1;
  ASSERT_TRUE(check_display_projection(g.table, shown, kBound).has_value());
  EXPECT_EQ(g.record().applied_display, 2u);
  EXPECT_FALSE(g.record().refresh_pending);

  // Retired between two projections: the display mode refuses and asks for a fresh read.
  g.registration->retired.store(true);
  RuntimeProjection next = g.projection(3);
  next.audit_prefix = 1;
  EXPECT_EQ(check_display_projection(g.table, next, kBound).error(),
            "external projection route/sequence/time mismatch");
  EXPECT_TRUE(g.record().refresh_pending);

  // An unapplied prefix in display mode also asks for a fresh read.
  GateRig d;
  RuntimeProjection ahead = d.projection(1);
  ahead.audit_prefix = 5;
  EXPECT_EQ(check_display_projection(d.table, ahead, kBound).error(),
            "display sequence or unapplied event prefix mismatch");
  EXPECT_TRUE(d.record().refresh_pending);

  // With a handle, only a refusal on the record's own route marks it.
  GateRig own;
  RuntimeProjection stale_threshold = own.projection(1);
  stale_threshold.threshold_revision = 9;
  ASSERT_FALSE(own.publish(stale_threshold).has_value());
  EXPECT_TRUE(own.record().refresh_pending);
  GateRig foreign;
  RegistrationHandle other = std::make_shared<ProjectionRegistration>();
  ASSERT_FALSE(apply_runtime_projection(foreign.table, foreign.projection(1), kBound, &other,
                                        ProjectionMode::Publication)
                   .has_value());
  EXPECT_FALSE(foreign.record().refresh_pending);
}

}  // namespace
}  // namespace rtc::audit_projection_test
