// Write-once process settings and the process clock identity. The fixed texts below reach the
// operator through the start-up error line.
#include "server/process_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "common/unique_fd.hpp"

namespace server {

namespace {

constexpr std::string_view kInvalidSessionIoLimit = "invalid session I/O limit";
constexpr std::string_view kSessionIoLimitFixed = "session I/O limit already initialized";
constexpr std::string_view kCheckerThreadsRange = "PCM checker threads must be1..64";
constexpr std::string_view kCheckerThreadsFixed = "checker startup setting already initialized";
constexpr std::string_view kPcmRingRange = "PCM ring duration must be20..1000ms in10ms increments";
constexpr std::string_view kPcmRingFixed = "PCM ring duration is fixed until restart";

constexpr std::uint16_t kMaxSessionIoLimit = 256;
constexpr std::uint16_t kMaxCheckerThreads = 64;
constexpr std::uint64_t kDefaultRingSlots = 10;
constexpr std::uint64_t kRingSlotMs = 10;

constexpr char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";
constexpr char kTimeNamespaceLink[] = "/proc/self/ns/time";
// Kernels without time namespaces give every process the host's clocks.
constexpr std::string_view kHostTimeNamespace = "time:[host]";

WriteOnceCell<std::uint16_t> session_io_limit_cell;
WriteOnceCell<std::uint16_t> checker_threads_cell;
WriteOnceCell<std::uint64_t> ring_slots_cell;

std::optional<std::string> read_small_file(const char* path) {
  common::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, 64> buffer{};
  std::size_t used = 0;
  while (used < buffer.size()) {
    ssize_t got = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  return std::string(buffer.data(), used);
}

std::optional<std::string> read_link(const char* path) {
  std::array<char, 128> buffer{};
  ssize_t length = ::readlink(path, buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::expected<void, std::string> set_session_io_limit(WriteOnceCell<std::uint16_t>& cell,
                                                      std::uint16_t limit, bool local_audit) {
  if (limit > kMaxSessionIoLimit) return std::unexpected(std::string(kInvalidSessionIoLimit));
  const std::uint16_t value = local_audit && limit <= 1 ? 1 : limit;
  auto stored = cell.fill(
      [&](std::optional<std::uint16_t> current) -> std::expected<std::uint16_t, std::string> {
        if (current && *current != value) return std::unexpected(std::string(kSessionIoLimitFixed));
        return value;
      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<void, std::string> set_pcm_checker_threads(WriteOnceCell<std::uint16_t>& cell,
                                                         std::uint16_t count) {
  if (count == 0 || count > kMaxCheckerThreads) {
    return std::unexpected(std::string(kCheckerThreadsRange));
  }
  auto stored = cell.fill(
      [&](std::optional<std::uint16_t> current) -> std::expected<std::uint16_t, std::string> {
        if (current) return std::unexpected(std::string(kCheckerThreadsFixed));
        return count;
      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

common::IoResult<void> set_pcm_ring_duration_ms(WriteOnceCell<std::uint64_t>& slots,
                                                std::uint64_t ms) {
  if (ms < 20 || ms > 1000 || ms % kRingSlotMs != 0) {
    return common::io_failure(common::invalid_input_error(kPcmRingRange));
  }
  const std::uint64_t count = ms / kRingSlotMs;
  auto stored =
      slots.fill([&](std::optional<std::uint64_t> current) -> common::IoResult<std::uint64_t> {
        if (current && *current != count) {
          return common::io_failure(common::invalid_input_error(kPcmRingFixed));
        }
        return count;
      });
  if (!stored) return common::io_failure(std::move(stored.error()));
  return {};
}

std::uint64_t pcm_ring_duration_ticks(WriteOnceCell<std::uint64_t>& slots) {
  if (auto count = slots.get()) return *count;
  auto count = slots.fill([](std::optional<std::uint64_t> current) -> std::optional<std::uint64_t> {
    return current.value_or(kDefaultRingSlots);
  });
  return *count;
}

std::expected<void, std::string> set_session_io_limit(std::uint16_t limit, bool local_audit) {
  return set_session_io_limit(session_io_limit_cell, limit, local_audit);
}

std::optional<std::uint16_t> session_io_limit() {
  return session_io_limit_cell.get();
}

std::expected<void, std::string> set_pcm_checker_threads(std::uint16_t count) {
  return set_pcm_checker_threads(checker_threads_cell, count);
}

std::optional<std::uint16_t> pcm_checker_threads() {
  return checker_threads_cell.get();
}

common::IoResult<void> set_pcm_ring_duration_ms(std::uint64_t ms) {
  return set_pcm_ring_duration_ms(ring_slots_cell, ms);
}

std::uint64_t pcm_ring_duration_ms() {
  return pcm_ring_duration_ticks(ring_slots_cell) * kRingSlotMs;
}

std::uint64_t pcm_ring_duration_ticks() {
  return pcm_ring_duration_ticks(ring_slots_cell);
}

ClockIdentity make_clock_identity(std::optional<std::string_view> boot_id_file,
                                  std::optional<std::string_view> time_namespace_link) {
  ClockIdentity identity;
  identity.monotonic_namespace = std::string(time_namespace_link.value_or(kHostTimeNamespace));
  // The kernel writes the 36-character UUID and a line end: any other length is unusable.
  if (!boot_id_file || boot_id_file->size() != 37 || boot_id_file->back() != '\n') return identity;
  std::string id(boot_id_file->substr(0, 36));
  for (std::size_t i = 0; i < id.size(); ++i) {
    char& c = id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen_position ? c != '-' : !hex) return identity;
  }
  identity.boot_id = std::move(id);
  return identity;
}

const ClockIdentity& process_clock_identity() {
  static const ClockIdentity identity = [] {
    auto boot_id = read_small_file(kBootIdFile);
    auto time_namespace = read_link(kTimeNamespaceLink);
    return make_clock_identity(
        boot_id ? std::optional<std::string_view>(*boot_id) : std::nullopt,
        time_namespace ? std::optional<std::string_view>(*time_namespace) : std::nullopt);
  }();
  return identity;
}

}  // namespace server
