// Software (HTTP audio) source evidence: the ordered 100 ms windows of decoded audio that audio
// analysis hands over are checked for identity, order, freshness and shape, then feed the two
// channels' silence and near-full-scale holds and the repeated-content step. Whenever
// continuity cannot be proven the source's holds are interrupted with a fixed message. Also the
// software part of the periodic pass, the interruption of a whole software source, and the
// stamping of the source's stream context on its events. Runs under the owner of the model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/live_evaluation.hpp"
#include "model/status.hpp"

namespace model {

// Which stream a batch of evidence windows comes from.
struct SoftwareEvidence {
  std::string source_id;
  config::HttpAudioKind kind = config::HttpAudioKind::HttpOggOpus;
  SoftwareMediaIdentity media;
  store::SoftwareEventContext context;  // stamped on the source's events once accepted
};

// One 100 ms evidence window.
struct SoftwareWindow {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::array<std::uint64_t, 3> identity{};
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::uint32_t sample_rate = 0;          // from the decoder
  std::uint32_t counter_sample_rate = 0;  // from the frame counter
  std::uint64_t channels = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::vector<std::optional<double>> power_db;   // per channel
  std::vector<std::optional<double>> peak_dbfs;  // per channel
  LiveAnalysisWindow analysis;
};

// Every field equal.
bool same_media_identity(const SoftwareMediaIdentity& a, const SoftwareMediaIdentity& b);

// Checks and applies a batch of windows of one source; returns the events (each window's
// stamped with the source's context).
std::vector<Event> ingest_software_window(StatusModel& model, const SoftwareEvidence& evidence,
                                          std::uint8_t fetch_marker, std::uint64_t epoch_value,
                                          std::span<const SoftwareWindow> windows,
                                          std::uint64_t now);

// Freshness of the last window, then mute expiry; the events stamped.
std::vector<Event> expire_software_observation(SoftwareSource& source, std::uint64_t now);

// Interrupts every detector of the source, clears its evidence continuity and returns the
// events stamped, in detector order.
std::vector<Event> interrupt_software_source(SoftwareSource& source, std::uint64_t now,
                                             std::string_view message);

// Sets each event's software context to the source's current one (when it has one) and drops
// any audio anchor.
void stamp_software_context(const SoftwareSource& source, std::span<Event> events);

}  // namespace model
