// Source pause: every check runs before the source changes, so a refused pause leaves no pause
// behind; a receipt matches only the pause transaction and the live source it was made for.
#include "rtc/source_pause.hpp"

namespace rtc {

namespace {

constexpr const char* kReceiveAuthorityClock = "receive authority clock";
constexpr const char* kDatagramAuthorityClock = "invalid datagram authority clock";
constexpr const char* kTickAuthorityClock = "tick authority clock";
constexpr const char* kPauseClock = "source pause clock";
constexpr const char* kPauseActive = "source pause transaction already active/invalid";
constexpr const char* kPauseExhausted = "source pause generation exhausted";
constexpr const char* kPauseReader = "source pause original Reader unavailable";
constexpr const char* kPauseIdentityAbsent = "source pause actual native identity absent";
constexpr const char* kStaleReceipt = "foreign/stale source pause receipt";
constexpr const char* kResumeClock = "source resume clock";
constexpr const char* kResumeReader = "source resume original Reader unavailable";
constexpr const char* kStaleTransfer = "foreign/stale pause transfer";
constexpr const char* kTransferExhausted = "pause transfer generation exhausted";
constexpr const char* kTransferClock = "pause transfer clock unavailable";
constexpr const char* kTransferReader = "pause transfer original Reader unavailable";

AuthorityResult probe_mode(const CallbackOwner& o, std::uint64_t up, std::uint64_t mono,
                           unsigned mode) {
  return probe_authority(o.authority.get(), o.source_id, o.instance_token, o.generation, up, mono,
                         mode);
}

std::expected<AuthorityResult, std::string> at_now(const CallbackOwner& o, const char* text) {
  const auto pair = common::read_raw_clock_pair(*o.clock);
  if (!pair) return std::unexpected(std::string(text));
  return check_capture_authority(o, pair->uptime_ns, pair->monotonic_ns);
}

bool receipt_matches(const OwnerSourceState& s, const SourcePauseReceipt& r) {
  if (!s.pause.active || s.pause.key != r.key || s.pause.generation != r.generation) return false;
  if (!s.native.is_live() || !s.identity || !s.identity->has_value()) return false;
  return **s.identity == r.identity && r.owner == s.owner;
}

}  // namespace

AuthorityResult check_capture_authority(const CallbackOwner& o, std::uint64_t uptime,
                                        std::uint64_t monotonic) {
  AuthorityResult modes[2] = {AuthorityResult::Ended, AuthorityResult::Ended};
  if (!o.fault && !o.stopped && o.authority)
    for (unsigned m = 0; m < 2; ++m) modes[m] = probe_mode(o, uptime, monotonic, m);
  const auto decide = [&]() -> std::optional<AuthorityResult> {
    if (modes[0] == AuthorityResult::Held || modes[1] == AuthorityResult::Held)
      return AuthorityResult::Held;
    if (modes[0] == AuthorityResult::Ended && modes[1] == AuthorityResult::Ended)
      return AuthorityResult::Ended;
    return std::nullopt;
  };
  if (auto d = decide()) return *d;
  const auto fresh = common::read_raw_clock_pair(*o.clock);
  if (!fresh || fresh->uptime_ns == 0 || fresh->monotonic_ns == 0 || fresh->uptime_ns < uptime ||
      fresh->monotonic_ns < monotonic)
    return AuthorityResult::Pending;
  for (unsigned m = 0; m < 2; ++m)
    if (modes[m] == AuthorityResult::Pending)
      modes[m] = probe_mode(o, fresh->uptime_ns, fresh->monotonic_ns, m);
  return decide().value_or(AuthorityResult::Pending);
}

std::expected<AuthorityResult, std::string> receive_authority(const CallbackOwner& o) {
  return at_now(o, kReceiveAuthorityClock);
}
std::expected<AuthorityResult, std::string> datagram_authority(const CallbackOwner& o) {
  return at_now(o, kDatagramAuthorityClock);
}
std::expected<AuthorityResult, std::string> tick_authority(const CallbackOwner& o) {
  return at_now(o, kTickAuthorityClock);
}

std::expected<SourcePauseReceipt, std::string> pause_source(OwnerSourceState& s, const void* key) {
  const auto pair = s.owner ? common::read_raw_clock_pair(*s.owner->clock) : std::nullopt;
  if (!pair) return std::unexpected(std::string(kPauseClock));
  if (key == nullptr || s.pause.active) return std::unexpected(std::string(kPauseActive));
  if (s.pause.generation == UINT64_MAX) return std::unexpected(std::string(kPauseExhausted));
  if (check_capture_authority(*s.owner, pair->uptime_ns, pair->monotonic_ns) !=
      AuthorityResult::Held)
    return std::unexpected(std::string(kPauseReader));
  // The identity block, its stored error included, is checked before anything changes: a pause
  // recorded under an error could never be resumed, as no receipt would match it.
  if (!s.identity || !s.native.is_live()) return std::unexpected(std::string(kPauseIdentityAbsent));
  if (!s.identity->has_value()) return std::unexpected(s.identity->error());
  s.pause = PauseState{true, key, s.pause.generation + 1};
  s.visited = false;
  return SourcePauseReceipt{**s.identity,       s.owner,         key,
                            s.pause.generation, pair->uptime_ns, pair->monotonic_ns};
}

std::expected<void, ReceiptRefusal> resume_source(OwnerSourceState& s, SourcePauseReceipt r) {
  if (!receipt_matches(s, r)) return std::unexpected(ReceiptRefusal{std::move(r), kStaleReceipt});
  const auto pair = common::read_raw_clock_pair(*s.owner->clock);
  if (!pair) return std::unexpected(ReceiptRefusal{std::move(r), kResumeClock});
  if (check_capture_authority(*s.owner, pair->uptime_ns, pair->monotonic_ns) !=
      AuthorityResult::Held)
    return std::unexpected(ReceiptRefusal{std::move(r), kResumeReader});
  s.pause.active = false;
  s.pause.key = nullptr;
  s.visited = false;
  return {};  // the receipt, and its count of the live flag, go here
}

std::expected<SourcePauseReceipt, ReceiptRefusal> transfer_pause(OwnerSourceState& s,
                                                                 SourcePauseReceipt r,
                                                                 const void* new_key) {
  if (new_key == nullptr || !receipt_matches(s, r))
    return std::unexpected(ReceiptRefusal{std::move(r), kStaleTransfer});
  if (s.pause.generation == UINT64_MAX)
    return std::unexpected(ReceiptRefusal{std::move(r), kTransferExhausted});
  const auto pair = common::read_raw_clock_pair(*s.owner->clock);
  if (!pair) return std::unexpected(ReceiptRefusal{std::move(r), kTransferClock});
  if (check_capture_authority(*s.owner, pair->uptime_ns, pair->monotonic_ns) !=
      AuthorityResult::Held)
    return std::unexpected(ReceiptRefusal{std::move(r), kTransferReader});
  s.pause = PauseState{true, new_key, s.pause.generation + 1};
  s.visited = false;
  r.key = new_key;
  r.generation = s.pause.generation;
  r.uptime = pair->uptime_ns;
  r.monotonic = pair->monotonic_ns;
  return r;
}

}  // namespace rtc
