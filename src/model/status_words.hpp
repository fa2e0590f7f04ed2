// The closed word sets of the status documents and their writers, so every document spells a
// value the same way: text form (one member of an object a compact JsonWriter is writing), value
// form (one member of an object value; its members come out sorted by name) and counted form (the
// text form through a writer over the lineage byte budget). The first word of a set is value 0.
// Pure functions over the caller's output.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/source.hpp"
#include "store/node_report.hpp"
#include "store/tags.hpp"

namespace model {

// The state of one transport leg of a redundant source.
enum class ReceiveState : std::uint8_t { Unknown, Receiving, Lost };

// The phase of a channel detector as the notification document shows it; its order differs
// from that of DetectorState.
enum class ChannelDetectorPhase : std::uint8_t {
  Disabled,
  Inactive,
  PendingRaise,
  Active,
  PendingClear,
};

struct ChannelDetectorStatus {
  bool enabled = false;
  ChannelDetectorPhase state = ChannelDetectorPhase::Disabled;
  bool observation_valid = false;
  double raise_dbfs = 0;
  double clear_dbfs = 0;
  std::uint64_t raise_ns = 0;
  std::uint64_t clear_ns = 0;
};

// Why a controller's alarm acknowledgement was refused.
enum class AckRefusalReason : std::uint8_t {
  Unknown,
  Inactive,
  Retired,
  Stale,
  AlreadyAcknowledged,
  Unavailable,
  NotPermitted,
  ScopeChanged,
  Expired,
  Busy,
};

enum class OutputContainer : std::uint8_t { Auto, Wav, Rf64 };

// Operation names of the fleet capabilities, one set per capability.
enum class PcmObservationsOperation : std::uint8_t { PcmObservationsV1 };
enum class LiveSourceOperation : std::uint8_t { LiveSourceMetadataV1, CommandEventsV2 };
enum class AlarmAckOperation : std::uint8_t { AlarmAckV1, CommandEventsV3 };
enum class RecorderObservationsOperation : std::uint8_t { RecorderObservationsV1 };

std::string_view receive_state_word(ReceiveState state);
std::string_view channel_detector_phase_word(ChannelDetectorPhase phase);
std::string_view ack_refusal_reason_word(AckRefusalReason reason);
std::string_view output_container_word(OutputContainer container);

// Text form: one member into the object open on w (the writer places the comma). Each returns
// the writer's status: a refused write of its sink, or of an earlier write, is the error.
common::IoResult<void> write_source_state(common::JsonWriter& w, store::NativeState state);
common::IoResult<void> write_ptp_status(common::JsonWriter& w, store::PtpStatus status);
common::IoResult<void> write_receive_state(common::JsonWriter& w, ReceiveState state);
// name:{"enabled",..,"clear_ns"}: the seven members in order, dBFS null when not finite,
// nanoseconds as decimal strings.
common::IoResult<void> write_channel_detector_status(common::JsonWriter& w, std::string_view name,
                                                     const ChannelDetectorStatus& status);
common::IoResult<void> write_ack_refusal_reason(common::JsonWriter& w, AckRefusalReason reason);

// Counted form: w writes into the lineage byte budget, whose error ("lineage JSON byte bound")
// comes back when the member would pass it.
common::IoResult<void> write_append_refusal(common::JsonWriter& w, store::AppendRefusal reason);
common::IoResult<void> write_pcm_format(common::JsonWriter& w, bool is_l24);

// Value form: inserts (or replaces) the member of the object value.
void source_state_value(nlohmann::json& object, store::NativeState state);
void channel_detector_status_value(nlohmann::json& object, std::string_view name,
                                   const ChannelDetectorStatus& status);
void container_value(nlohmann::json& object, OutputContainer container);
// "native_rtp", or "software_audio" when the flag is set.
void source_kind_value(nlohmann::json& object, bool software);
void monotonic_ns_value(nlohmann::json& object, std::uint64_t monotonic_ns);
// "operations": one string per element of the list, in list order.
void operations_value(nlohmann::json& object, std::span<const PcmObservationsOperation> operations);
void operations_value(nlohmann::json& object, std::span<const LiveSourceOperation> operations);
void operations_value(nlohmann::json& object, std::span<const AlarmAckOperation> operations);
void operations_value(nlohmann::json& object,
                      std::span<const RecorderObservationsOperation> operations);

// "ANALYSIS" with an analysis declaration, else "AM824" for an AM824 input, else "L24" or "L16".
std::string_view source_encoding_name(const config::SourceConfig& source);
// 1 for a given source without analysis, not AM824, in L16 or L24; 32 otherwise (also for none).
std::uint8_t plain_pcm_tag(const config::SourceConfig* source);

}  // namespace model
