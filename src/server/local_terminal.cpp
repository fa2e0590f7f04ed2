// The local terminal cutoff record and its announcement.
#include "server/local_terminal.hpp"

namespace server {

namespace {

constexpr const char* kCannotRenew = "original announced terminal deadline cannot renew";
constexpr const char* kAlreadyExpired =
    "original terminal cutoff already expired; admission remains closed";

}  // namespace

std::optional<Instant> TerminalCutoff::cutoff() const {
  std::lock_guard lock(mutex_);
  return cutoff_;
}

Instant TerminalCutoff::record_cutoff(Instant cutoff) {
  std::lock_guard lock(mutex_);
  if (!cutoff_) cutoff_ = cutoff;
  return *cutoff_;
}

std::expected<bool, std::string> request(TerminalCutoff& record, Instant cutoff,
                                         const MonotonicNow& now) {
  if (record.record_cutoff(cutoff) != cutoff) return std::unexpected(std::string(kCannotRenew));
  const std::uint8_t previous = record.set_flags(TerminalCutoff::kRequested);
  if (now() >= cutoff) return std::unexpected(std::string(kAlreadyExpired));
  return (previous & TerminalCutoff::kMarked) != 0;
}

std::expected<bool, std::string> request(TerminalCutoff& record, Instant cutoff) {
  return request(record, cutoff, [] { return std::chrono::steady_clock::now(); });
}

std::optional<Instant> requested_cutoff(const TerminalCutoff& record) {
  if ((record.flags() & TerminalCutoff::kRequested) == 0) return std::nullopt;
  return record.cutoff();
}

}  // namespace server
