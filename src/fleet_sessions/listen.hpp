// Pieces of the controller's live listening: the intent digest that identifies a PCM live listen
// (SHA-256 of a fixed compact JSON transcript of the listen action, the operation's 32-byte value,
// the transport profile and the fixed grant length), the one live-operation slot that an attach
// must still find its own operation in, and the "LIVE operation replaced" refusal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace fleet_sessions {

inline constexpr std::string_view kLiveListenIntentTag = "tolvane-live-listen-intent";
inline constexpr std::string_view kPcmListenProfile = "pcm_le_10ms_physical_v1";
inline constexpr std::uint32_t kFixedGrantSeconds = 300;
inline constexpr std::string_view kLiveOperationReplaced = "LIVE operation replaced";

// What the digest needs of a LIVE listen start: whether it agrees with its source-selection
// binding, and the writer of its listen action object. The live listening logic implements it
// for its start record.
class ListenAction {
 public:
  virtual ~ListenAction() = default;
  virtual bool selection_binding_verified() const = 0;
  // The compact action object: "node_id", "expected_revision", "metadata_request_id",
  // "metadata_request_digest", "action_nonce", "browser_client_id", then the rest.
  virtual common::IoResult<void> write_listen_action(common::JsonWriter& w) const = 0;
};

// 64 lower-case hexadecimal digits, or nothing when the action fails its binding check or
// cannot be written.
std::optional<std::string> pcm_intent_digest(const ListenAction& action,
                                             std::span<const std::uint8_t, 32> operation_value);

// The listening logic's error; this build makes its message-bearing kind only.
struct ListenError {
  enum class Kind : std::uint8_t { Message };
  Kind kind = Kind::Message;
  std::string message;
  bool operator==(const ListenError&) const = default;
};

ListenError live_operation_replaced();

// The single live operation of the listening logic. An attach finds its operation only while the
// slot holds that very object (the same shared operation, not an equal copy).
template <class Operation>
class LiveOperationSlot {
 public:
  using Handle = std::shared_ptr<const Operation>;
  void replace(Handle next) { current_ = std::move(next); }
  void clear() { current_.reset(); }
  const Handle& current() const { return current_; }
  // The held operation when it is `named`; otherwise "LIVE operation replaced" and nothing moves.
  std::expected<Handle, ListenError> find(const Handle& named) const {
    if (!current_ || current_ != named) return std::unexpected(live_operation_replaced());
    return current_;
  }

 private:
  Handle current_;
};

}  // namespace fleet_sessions
