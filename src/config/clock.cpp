// Reader and writer of the source-level map of the clock declarations; the three records
// themselves go through the generic record reader and writer.
#include "config/clock.hpp"

#include <fmt/format.h>

#include <charconv>

namespace config::clock_metadata {

namespace {

constexpr std::string_view kNumericKey = "invalid value: expected key to be a number in quotes";

// The canonical decimal text of an SSRC: digits only, no leading zero except "0" itself.
bool canonical_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return text.size() == 1 || text.front() != '0';
}

}  // namespace

common::ReadStatus SourceLevels::read(const common::JsonNode& n,
                                      std::map<std::uint32_t, Level>& out) {
  if (!n.is_object()) return common::invalid_type(n, "a map");
  std::map<std::uint32_t, Level> result;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    const std::string& key = n.keys[i];
    const std::size_t at = n.key_ends.size() > i ? n.key_ends[i] : common::kNoOffset;
    if (!canonical_decimal(key))
      return std::unexpected(common::JsonReadError{std::string(kNumericKey), at});
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc{} || end != key.data() + key.size() || value > 0xFFFF'FFFFull)
      return std::unexpected(
          common::JsonReadError{fmt::format("invalid value: integer `{}`, expected u32", key), at});
    const auto ssrc = static_cast<std::uint32_t>(value);
    if (result.contains(ssrc))
      return std::unexpected(common::JsonReadError{fmt::format("duplicate field `{}`", key), at});
    Level level;
    auto r = common::read_record(n.items[i], level);
    if (!r) return r;
    result.emplace(ssrc, std::move(level));
  }
  out = std::move(result);
  return {};
}

void SourceLevels::write(common::JsonWriter& w, const std::map<std::uint32_t, Level>& v) {
  w.begin_object();
  // std::map iterates in ascending SSRC order, the order the written form requires.
  for (const auto& [ssrc, level] : v) {
    w.key(fmt::format("{}", ssrc));
    common::write_record(w, level);
  }
  w.end_object();
}

}  // namespace config::clock_metadata
