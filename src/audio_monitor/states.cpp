// Analysis state words and the source status list.
#include "audio_monitor/states.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "packet_analysis/status.hpp"

namespace audio_monitor {

namespace {

constexpr std::array<std::string_view, 7> kCaptureStatusWords{
    "captured",     "unavailable",        "unsupported",         "disabled",
    "not_selected", "awaiting_valid_pcm", "stale_or_invalidated"};
constexpr std::array<std::string_view, 4> kHistoryTransportWords{"not_requested", "pending",
                                                                 "available", "unavailable"};

}  // namespace

std::string_view evaluation_state_text(PcmEvaluationState state) {
  const auto& words = common::EnumWords<store::PcmQuality>::words;
  const auto index = static_cast<std::size_t>(state);
  return index < words.size() ? words[index] : "pcm_unavailable";
}

std::string_view capture_status_text(CaptureStatus status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kCaptureStatusWords.size() ? kCaptureStatusWords[index] : "stale_or_invalidated";
}

std::string_view history_transport_text(HistoryTransportState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kHistoryTransportWords.size() ? kHistoryTransportWords[index] : "unavailable";
}

void write_evaluation_state_field(common::JsonWriter& w, std::string_view key,
                                  PcmEvaluationState state) {
  w.key(key).string(evaluation_state_text(state));
}

void put_evaluation_state_value(nlohmann::json& object, std::string_view key,
                                PcmEvaluationState state) {
  object[std::string(key)] = evaluation_state_text(state);
}

void write_capture_status_field(common::JsonWriter& w, CaptureStatus status) {
  w.key("status").string(capture_status_text(status));
}

nlohmann::json write_source_status_list_value(std::span<const SourceStatusEntry> entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const SourceStatusEntry& e : entries) {
    nlohmann::json entry = nlohmann::json::object();
    entry["active_alarms"] = e.active_alarms;
    entry["alarms_total"] = e.alarms_total;
    entry["label"] = {
        {"redacted", e.label.redacted}, {"text", e.label.text}, {"truncated", e.label.truncated}};
    entry["source"] = packet_analysis::write_analysis_status_value(e.source);
    entry["unacknowledged_active_alarms"] = e.unacknowledged_active_alarms;
    entry["unobserved_active_alarms"] = e.unobserved_active_alarms;
    list.push_back(std::move(entry));
  }
  return list;
}

void put_sources_field(nlohmann::json& object, std::span<const SourceStatusEntry> entries) {
  object["sources"] = write_source_status_list_value(entries);
}

}  // namespace audio_monitor
