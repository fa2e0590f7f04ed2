// Reads /proc/PID/stat in one read and parses the fields after the command name, which is
// bracketed and may itself hold blanks and parentheses: the parse starts after its last ')'.
#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "common/unique_fd.hpp"

namespace platform {

namespace {

// A stat line is a few hundred bytes; a longer one is not a stat line.
constexpr std::size_t kStatReadLimit = 4096;
// Field numbers (1-based, as in proc(5)) of what we read.
constexpr std::size_t kStateField = 3;
constexpr std::size_t kUserTimeField = 14;
constexpr std::size_t kSystemTimeField = 15;
constexpr std::size_t kStartTimeField = 22;
constexpr std::size_t kResidentField = 24;

ProcessReadError error_kind(int error) {
  switch (error) {
    case ENOENT:
    case ESRCH:
      return ProcessReadError::NotFound;
    case EACCES:
    case EPERM:
      return ProcessReadError::PermissionDenied;
    default:
      return ProcessReadError::Unavailable;
  }
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::expected<ProcessUsage, ProcessReadError> parse_process_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(ProcessReadError::InvalidData);
  // Fields from the state (field 3) on, separated by single blanks.
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  ProcessUsage usage;
  std::size_t field = kStateField - 1;
  bool have_start = false;
  bool have_resident = false;
  while (!rest.empty() && field < kResidentField) {
    if (rest.front() != ' ') return std::unexpected(ProcessReadError::InvalidData);
    rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    ++field;
    std::uint64_t number = 0;
    switch (field) {
      case kStateField:
        if (value.size() != 1) return std::unexpected(ProcessReadError::InvalidData);
        usage.ended = value == "Z" || value == "X" || value == "x";
        break;
      case kUserTimeField:
      case kSystemTimeField:
      case kStartTimeField:
      case kResidentField:
        if (!parse_u64(value, number)) return std::unexpected(ProcessReadError::InvalidData);
        if (field == kUserTimeField) usage.user_ticks = number;
        if (field == kSystemTimeField) usage.system_ticks = number;
        if (field == kStartTimeField) {
          usage.start_ticks = number;
          have_start = true;
        }
        if (field == kResidentField) {
          usage.resident_pages = number;
          have_resident = true;
        }
        break;
      default:
        break;
    }
  }
  if (!have_start || !have_resident) return std::unexpected(ProcessReadError::InvalidData);
  return usage;
}

std::expected<ProcessUsage, ProcessReadError> read_process_usage(pid_t pid) {
  if (pid <= 0) return std::unexpected(ProcessReadError::InvalidData);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(error_kind(errno));
  std::array<char, kStatReadLimit> buffer{};
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_kind(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == buffer.size()) return std::unexpected(ProcessReadError::InvalidData);
  }
  return parse_process_stat(std::string_view(buffer.data(), filled));
}

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

std::uint64_t page_size_bytes() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

}  // namespace platform
