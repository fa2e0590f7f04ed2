#include "model/software_evidence.hpp"

#include <gtest/gtest.h>

#include "model/http_source.hpp"
#include "model/native.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

using test_support::event_lines;

const std::string kStream = "fedcba9876543210fedcba9876543210";
constexpr std::uint64_t kEvidenceMs = 1'000'000;

struct EvidenceBench {
  StatusModel model;
  SoftwareEvidence evidence;

  EvidenceBench() {
    model.occurrence_counter = test_support::run_counter();
    config::HttpAudioSourceConfig decl;
    decl.source_id = kStream;
    decl.label = "Stream";
    decl.url = "https://stream.example/opus";
    LiveAnalysisSettings settings;  // analysis on, live alarms off: channel detectors only
    const std::vector<ChannelThresholds> thresholds(2);
    EXPECT_TRUE(apply_http_source(model, decl, thresholds, settings, 1).has_value());
    evidence.source_id = kStream;
    evidence.kind = config::HttpAudioKind::HttpOggOpus;
    evidence.media = SoftwareMediaIdentity{.source_id = kStream,
                                           .container = "ogg",
                                           .codec = "opus",
                                           .source_revision = 1,
                                           .fetch_epoch = 1,
                                           .audio = SoftwareAudioFacts{48000, 2}};
    evidence.context = store::SoftwareEventContext{
        .source_revision = 1, .fetch_epoch = 1, .media = {store::SoftwareEventMedia::OggOpus{77}}};
  }
  SoftwareSource& source() { return model.software_sources.at(kStream); }

  // A silent window with this sequence, frames from sequence * 4800, 100 ms per sequence.
  static SoftwareWindow silent(std::uint64_t sequence, std::uint64_t channels = 2) {
    SoftwareWindow w;
    w.epoch = 1;
    w.sequence = sequence;
    w.start_frame = sequence * 4800;
    w.end_frame = w.start_frame + 4800;
    w.sample_rate = 48000;
    w.counter_sample_rate = 48000;
    w.channels = channels;
    w.start_ns = 1'000 * kEvidenceMs + sequence * 100 * kEvidenceMs;
    w.end_ns = w.start_ns + 100 * kEvidenceMs;
    w.power_db.assign(channels, std::optional<double>(-90.0));
    w.peak_dbfs.assign(channels, std::optional<double>(-80.0));
    w.analysis.epoch_identity = "e";
    w.analysis.window_index = sequence;
    w.analysis.start_ns = w.start_ns;
    w.analysis.end_ns = w.end_ns;
    w.analysis.sample_rate = 48000;
    return w;
  }
  std::vector<Event> ingest(const SoftwareWindow& w, std::uint64_t age_ns = 0) {
    return ingest_software_window(model, evidence, 1, 1, std::span<const SoftwareWindow>(&w, 1),
                                  w.end_ns + age_ns);
  }
};

std::string pending_line(const std::string& detector, const std::string& message) {
  return "silence inactive<-pending_raise " + kStream + ":" + detector + ": " + message;
}

TEST(SoftwareEvidence, WellFormedWindowsAreAcceptedAndEveryEventIsStamped) {
  EvidenceBench b;
  const std::vector<Event> events = b.ingest(EvidenceBench::silent(1), 300 * kEvidenceMs);
  EXPECT_EQ(b.source().last_window->sequence, 1u);
  EXPECT_EQ(b.source().accumulated_frames, 4800u);
  ASSERT_EQ(events.size(), 2u);  // silence pending on both channels
  for (const Event& e : events) {
    ASSERT_TRUE(e.software.has_value());
    EXPECT_EQ(std::get<store::SoftwareEventMedia::OggOpus>(e.software->media.variant).serial, 77u);
  }
}

TEST(SoftwareEvidence, RejectionTable) {
  struct Case {
    const char* name;
    std::function<void(SoftwareWindow&)> tweak;
    std::uint64_t age_ns;
    std::string message;  // of the interruption; empty: accepted without one
  };
  const std::vector<Case> cases{
      {"400 ms after its start is fresh", [](auto&) {}, 300 * kEvidenceMs, ""},
      {"4801 frames", [](auto& w) { ++w.end_frame; }, 0, "invalid or stale HTTP evidence"},
      {"501 ms after its start", [](auto&) {}, 401 * kEvidenceMs, "invalid or stale HTTP evidence"},
      {"a mismatched counter rate", [](auto& w) { w.counter_sample_rate = 44100; }, 0,
       "invalid or stale HTTP evidence"},
      {"the same window again", [](auto& w) { w = EvidenceBench::silent(2); }, 0,
       "replayed or regressed HTTP evidence rejected"},
      {"sequence 5 after 2 in the same epoch is a gap",
       [](auto& w) { w = EvidenceBench::silent(5); }, 0, "HTTP ordered evidence gap"},
      {"a new epoch is a gap, never a replay",
       [](auto& w) {
         w = EvidenceBench::silent(1);
         w.epoch = 2;
         w.start_ns += 200 * kEvidenceMs;
         w.end_ns += 200 * kEvidenceMs;
       },
       0, "HTTP ordered evidence gap"},
  };
  for (const Case& c : cases) {
    EvidenceBench b;
    b.ingest(EvidenceBench::silent(2));  // silence holds pending on both channels
    SoftwareWindow w = EvidenceBench::silent(3);
    c.tweak(w);
    const std::vector<std::string> lines = event_lines(b.ingest(w, c.age_ns));
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(b.source().last_window->sequence, 3u) << c.name;
      continue;
    }
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], pending_line("silence:1", c.message)) << c.name;
    EXPECT_EQ(lines[1], pending_line("silence:2", c.message)) << c.name;
  }
}

TEST(SoftwareEvidence, MonoMediaInterruptsChannelTwoOnEveryWindow) {
  EvidenceBench b;
  b.evidence.media.audio = SoftwareAudioFacts{48000, 1};
  b.ingest(EvidenceBench::silent(1, 1));
  const SoftwareSource& s = b.source();
  EXPECT_EQ(s.detectors[0].state, DetectorState::PendingRaise);
  EXPECT_EQ(s.detectors[2].state, DetectorState::Inactive);
  EXPECT_FALSE(s.detectors[2].observed);
  b.ingest(EvidenceBench::silent(2, 1));
  EXPECT_FALSE(b.source().detectors[2].observed);
}

TEST(SoftwareEvidence, IdentityChecksInterruptBeforeAnyWindow) {
  EvidenceBench b;
  b.ingest(EvidenceBench::silent(1));
  SoftwareEvidence other = b.evidence;
  other.kind = config::HttpAudioKind::HttpMp3;
  SoftwareWindow next = EvidenceBench::silent(2);
  auto mismatch = ingest_software_window(b.model, other, 1, 1,
                                         std::span<const SoftwareWindow>(&next, 1), next.end_ns);
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[0].message, "HTTP evidence identity mismatch");
  EXPECT_FALSE(b.source().last_window.has_value());

  b.ingest(EvidenceBench::silent(3));
  auto boundary = ingest_software_window(
      b.model, b.evidence, 2, 1, std::span<const SoftwareWindow>(&next, 0), 1'500 * kEvidenceMs);
  ASSERT_EQ(boundary.size(), 2u);
  EXPECT_EQ(boundary[0].message, "HTTP evidence identity or metadata boundary changed");
}

TEST(SoftwareEvidence, PeriodicCheckExpiresAnObservationOlderThan500Ms) {
  EvidenceBench b;
  const SoftwareWindow w = EvidenceBench::silent(1);
  b.ingest(w);
  EXPECT_TRUE(run_periodic_checks(b.model, w.start_ns + 500 * kEvidenceMs).empty());
  const std::vector<Event> expired = run_periodic_checks(b.model, w.start_ns + 501 * kEvidenceMs);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(event_lines(expired)[0],
            pending_line("silence:1", "HTTP observation freshness expired"));
  EXPECT_TRUE(expired[0].software.has_value());
  EXPECT_TRUE(run_periodic_checks(b.model, w.start_ns + 600 * kEvidenceMs).empty());
}

}  // namespace
}  // namespace model
