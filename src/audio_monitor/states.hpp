// The small vocabularies several subsystems use for the state of a source's analysis: how far
// the PCM evaluation has got (the words of the packet-analysis status "quality"), the outcome of
// a quality snapshot for a capture, and the state of an on-demand history transport; their
// writers, and the writer of the per-source status list of the fleet pages. Pure writers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/display_label.hpp"
#include "common/json.hpp"
#include "store/node_report.hpp"

namespace audio_monitor {

// The same eight words as the packet-analysis status's "quality", in the same order.
using PcmEvaluationState = store::PcmQuality;

enum class CaptureStatus : std::uint8_t {
  Captured,
  Unavailable,
  Unsupported,
  Disabled,
  NotSelected,
  AwaitingValidPcm,
  StaleOrInvalidated,
};

enum class HistoryTransportState : std::uint8_t { NotRequested, Pending, Available, Unavailable };

// A byte outside the vocabulary is written "pcm_unavailable".
std::string_view evaluation_state_text(PcmEvaluationState state);
// A byte outside the vocabulary is written "stale_or_invalidated".
std::string_view capture_status_text(CaptureStatus status);
std::string_view history_transport_text(HistoryTransportState state);

// The member key with the state's word, into an object written as text (the writer places the
// comma unless it is the first member).
void write_evaluation_state_field(common::JsonWriter& w, std::string_view key,
                                  PcmEvaluationState state);
// object[key] = the state's word.
void put_evaluation_state_value(nlohmann::json& object, std::string_view key,
                                PcmEvaluationState state);
// The member "status" with the status's word.
void write_capture_status_field(common::JsonWriter& w, CaptureStatus status);

struct SourceStatusEntry {
  std::uint32_t active_alarms = 0;
  std::uint32_t alarms_total = 0;
  common::DisplayLabel label;
  store::Source source;
  std::uint32_t unacknowledged_active_alarms = 0;
  std::uint32_t unobserved_active_alarms = 0;
};

// The entries as an array of objects in list order ([] for none).
nlohmann::json write_source_status_list_value(std::span<const SourceStatusEntry> entries);
// object["sources"] = that array.
void put_sources_field(nlohmann::json& object, std::span<const SourceStatusEntry> entries);

}  // namespace audio_monitor
