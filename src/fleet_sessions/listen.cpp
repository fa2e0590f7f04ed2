// The PCM live-listen intent digest. Every party that recomputes it from the same action gets the
// same digits, so the transcript is fixed: ["tolvane-live-listen-intent",1,<action>,[32 numbers],
// "pcm_le_10ms_physical_v1",300], compact.
#include "fleet_sessions/listen.hpp"

#include "common/ids.hpp"

namespace fleet_sessions {

std::optional<std::string> pcm_intent_digest(const ListenAction& action,
                                             std::span<const std::uint8_t, 32> operation_value) {
  if (!action.selection_binding_verified()) return std::nullopt;
  std::string transcript;
  transcript.reserve(128);
  common::StringSink sink(transcript);
  common::JsonWriter w(sink);
  w.begin_array();
  w.string(kLiveListenIntentTag);
  w.u64(1);
  if (!action.write_listen_action(w) || !w.ok()) return std::nullopt;
  w.begin_array();
  for (std::uint8_t byte : operation_value) w.u64(byte);
  w.end_array();
  w.string(kPcmListenProfile);
  w.u64(kFixedGrantSeconds);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return common::sha256_hex(transcript);
}

ListenError live_operation_replaced() {
  return ListenError{ListenError::Kind::Message, std::string(kLiveOperationReplaced)};
}

}  // namespace fleet_sessions
