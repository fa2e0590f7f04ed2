// Bounded JSON sinks: each refusal takes none of the refused bytes, so a buffer never passes
// its bound and the budget counter never moves on a failed write.
#include "common/bounded_json.hpp"

#include "common/programme.hpp"

namespace common {
namespace {

constexpr std::string_view kBound32kMessage = "Retained PCM aggregate metadata bound";
constexpr std::string_view kBound64kMessage = "export job record exceeds 64 KiB envelope";
constexpr std::string_view kBudgetMessage = "lineage JSON byte bound";

// The length check is written as a subtraction so that it cannot overflow.
bool fits(std::size_t length, std::size_t n, std::size_t bound) {
  return length <= bound && n <= bound - length;
}

}  // namespace

IoResult<void> write_bounded_32k(std::string& buffer, std::string_view bytes) {
  if (!fits(buffer.size(), bytes.size(), kBoundedJson32k))
    return io_failure(other_io_error(kBound32kMessage));
  buffer.append(bytes);
  return {};
}

IoResult<void> write_bounded_64k(std::string& buffer, std::string_view bytes) {
  if (!fits(buffer.size(), bytes.size(), kBoundedJson64k))
    return io_failure(invalid_data_error(kBound64kMessage));
  buffer.append(bytes);
  return {};
}

IoResult<void> charge_json_byte_budget(std::uint64_t& used, std::uint64_t limit, std::uint64_t n) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(used, n, &total) || total > limit)
    return io_failure(other_io_error(kBudgetMessage));
  used = total;
  return {};
}

void write_channels_pretty(JsonWriter& w, std::span<const std::uint64_t> channels) {
  // The writer's pretty mode already lays the array out one element per line.
  write_channels_field(w, channels);
}

}  // namespace common
