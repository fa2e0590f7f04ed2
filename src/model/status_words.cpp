// Status word writers. The word tables are the wire spelling: documents, the browser and fleet
// peers compare them, so they never change order or text.
#include "model/status_words.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/record.hpp"

namespace model {
namespace {

constexpr std::array<std::string_view, 3> kReceiveStateWords{"unknown", "receiving", "lost"};
constexpr std::array<std::string_view, 5> kChannelDetectorPhaseWords{
    "disabled", "inactive", "pending_raise", "active", "pending_clear"};
constexpr std::array<std::string_view, 10> kAckRefusalReasonWords{
    "unknown",     "inactive",      "retired",       "stale",   "already_acknowledged",
    "unavailable", "not_permitted", "scope_changed", "expired", "busy"};
constexpr std::array<std::string_view, 3> kOutputContainerWords{"auto", "wav", "rf64"};
constexpr std::array<std::string_view, 1> kPcmObservationsOperationWords{"pcm_observations_v1"};
constexpr std::array<std::string_view, 2> kLiveSourceOperationWords{"live_source_metadata_v1",
                                                                    "command_events_v2"};
constexpr std::array<std::string_view, 2> kAlarmAckOperationWords{"alarm_ack_v1",
                                                                  "command_events_v3"};
constexpr std::array<std::string_view, 1> kRecorderObservationsOperationWords{
    "recorder_observations_v1"};

template <std::size_t N, class E>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  return words[static_cast<std::size_t>(value)];
}

common::IoResult<void> write_word_member(common::JsonWriter& w, std::string_view name,
                                         std::string_view word) {
  w.key(name).string(word);
  return w.status();
}

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

template <class E, std::size_t N>
void put_operations(nlohmann::json& object, std::span<const E> operations,
                    const std::array<std::string_view, N>& words) {
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(operations.size());
  for (E operation : operations) list.push_back(word_of(words, operation));
  object["operations"] = std::move(list);
}

}  // namespace

std::string_view receive_state_word(ReceiveState state) {
  return word_of(kReceiveStateWords, state);
}
std::string_view channel_detector_phase_word(ChannelDetectorPhase phase) {
  return word_of(kChannelDetectorPhaseWords, phase);
}
std::string_view ack_refusal_reason_word(AckRefusalReason reason) {
  return word_of(kAckRefusalReasonWords, reason);
}
std::string_view output_container_word(OutputContainer container) {
  return word_of(kOutputContainerWords, container);
}

common::IoResult<void> write_source_state(common::JsonWriter& w, store::NativeState state) {
  return write_word_member(w, "state", common::enum_word(state));
}

common::IoResult<void> write_ptp_status(common::JsonWriter& w, store::PtpStatus status) {
  return write_word_member(w, "status", common::enum_word(status));
}

common::IoResult<void> write_receive_state(common::JsonWriter& w, ReceiveState state) {
  return write_word_member(w, "state", receive_state_word(state));
}

common::IoResult<void> write_channel_detector_status(common::JsonWriter& w, std::string_view name,
                                                     const ChannelDetectorStatus& s) {
  w.key(name).begin_object();
  w.key("enabled").boolean(s.enabled);
  w.key("state").string(channel_detector_phase_word(s.state));
  w.key("observation_valid").boolean(s.observation_valid);
  w.key("raise_dbfs").f64(s.raise_dbfs);  // null when not finite
  w.key("clear_dbfs").f64(s.clear_dbfs);
  w.key("raise_ns");
  common::write_decimal_u64_string(w, s.raise_ns);
  w.key("clear_ns");
  common::write_decimal_u64_string(w, s.clear_ns);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_ack_refusal_reason(common::JsonWriter& w, AckRefusalReason reason) {
  return write_word_member(w, "reason", ack_refusal_reason_word(reason));
}

common::IoResult<void> write_append_refusal(common::JsonWriter& w, store::AppendRefusal reason) {
  return write_word_member(w, "reason", common::enum_word(reason));
}

common::IoResult<void> write_pcm_format(common::JsonWriter& w, bool is_l24) {
  return write_word_member(w, "format", is_l24 ? "L24" : "L16");
}

void source_state_value(nlohmann::json& object, store::NativeState state) {
  object["state"] = common::enum_word(state);
}

void channel_detector_status_value(nlohmann::json& object, std::string_view name,
                                   const ChannelDetectorStatus& s) {
  object[std::string(name)] = {
      {"enabled", s.enabled},
      {"state", channel_detector_phase_word(s.state)},
      {"observation_valid", s.observation_valid},
      {"raise_dbfs", finite_or_null(s.raise_dbfs)},
      {"clear_dbfs", finite_or_null(s.clear_dbfs)},
      {"raise_ns", common::decimal_u64_string_value(s.raise_ns)},
      {"clear_ns", common::decimal_u64_string_value(s.clear_ns)},
  };
}

void container_value(nlohmann::json& object, OutputContainer container) {
  object["container"] = output_container_word(container);
}

void source_kind_value(nlohmann::json& object, bool software) {
  object["source_kind"] = software ? "software_audio" : "native_rtp";
}

void monotonic_ns_value(nlohmann::json& object, std::uint64_t monotonic_ns) {
  object["monotonic_ns"] = common::decimal_u64_string_value(monotonic_ns);
}

void operations_value(nlohmann::json& object,
                      std::span<const PcmObservationsOperation> operations) {
  put_operations(object, operations, kPcmObservationsOperationWords);
}
void operations_value(nlohmann::json& object, std::span<const LiveSourceOperation> operations) {
  put_operations(object, operations, kLiveSourceOperationWords);
}
void operations_value(nlohmann::json& object, std::span<const AlarmAckOperation> operations) {
  put_operations(object, operations, kAlarmAckOperationWords);
}
void operations_value(nlohmann::json& object,
                      std::span<const RecorderObservationsOperation> operations) {
  put_operations(object, operations, kRecorderObservationsOperationWords);
}

std::string_view source_encoding_name(const config::SourceConfig& source) {
  if (source.analysis) return "ANALYSIS";
  if (source.input_encoding == config::InputEncoding::Am824) return "AM824";
  return source.format == config::PcmFormat::L24 ? "L24" : "L16";
}

std::uint8_t plain_pcm_tag(const config::SourceConfig* source) {
  const bool plain = source != nullptr && !source->analysis && !source->input_encoding;
  return plain ? 1 : 32;
}

}  // namespace model
