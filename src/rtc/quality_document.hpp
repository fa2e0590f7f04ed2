// The quality document of a source built from the quality read store: the published record
// judged against the source's current registration and a fresh clock reading, with the history
// of the last on-demand read only while it continues the current record, and the state of that
// read. Documents are value trees: their members come out in ascending key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "rtc/quality_read.hpp"
#include "rtc/quality_views.hpp"

namespace rtc::quality_read {

// What a record is judged against at one read.
struct QualityReadContext {
  std::optional<std::uint64_t> pcm_epoch;
  std::string_view source_id;
  quality_views::SourceRegistration registration;
  std::uint64_t instant_ns = 0;  // uptime-raw
  bool available = false;        // the source's PCM may be shared
};

// True when the record's observation is still current for the context.
bool same_observation_epoch(const QualityReadRecord& record, const QualityReadContext& context);

// What must stay equal for a history snapshot to continue a record.
struct HistoryContinuityKey {
  std::optional<std::uint64_t> origin_registration_sequence;
  std::optional<std::uint64_t> origin_source_revision;
  std::optional<std::uint64_t> pcm_epoch;
  std::optional<std::uint64_t> analysis_epoch;  // the observation's, when canonical
  std::string source;
  std::string run;
  std::uint64_t registration_sequence = 0;
  std::uint64_t source_revision = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t loss_generation = 0;
  bool enabled = false;
  bool selected = false;
  bool invalidated = false;
  bool operator==(const HistoryContinuityKey&) const = default;
};

HistoryContinuityKey history_continuity_key(const QualityReadRecord& record);

// Whether `older` (a history snapshot) continues `newer` (the current record).
bool same_history_continuity(const QualityReadRecord& newer, const QualityReadRecord& older);

// {"history": [], "observation": null, "status": "analysis_service_failed"}.
nlohmann::json service_failed_document();

nlohmann::json record_to_document(const QualityReadRecord& record,
                                  const QualityReadContext& context, bool with_history,
                                  bool keep_programmes);

// The document of one source; the caller holds the store's lock for the whole build.
nlohmann::json build_source_quality_document(const quality_views::QualityReadStore& store,
                                             std::string_view source_id, std::uint64_t now_ns,
                                             bool with_transport, bool keep_programmes,
                                             common::ClockSource& clock);

// The document of one source under the store's lock, history points without their programmes;
// a lock a failing writer left behind gives the service-failed document.
nlohmann::json read_source_quality(quality_views::QualityRead& views, std::string_view source_id,
                                   std::uint64_t now_ns, bool with_transport,
                                   common::ClockSource& clock = common::system_clock_source());

}  // namespace rtc::quality_read
