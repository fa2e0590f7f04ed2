// Listening channel selection. An unknown programme is refused before the positions are looked
// at, so the answer names what is wrong first.
#include "programme/selection.hpp"

namespace programme {

std::expected<std::vector<std::uint64_t>, std::string> select_listen_channels(
    const config::SourceConfig& source, std::optional<std::string_view> programme_id,
    std::span<const std::uint64_t> positions) {
  const common::ProgrammeDefinition* chosen = nullptr;
  if (programme_id) {
    for (const auto& candidate : source.programmes) {
      if (candidate.programme_id == *programme_id) {
        chosen = &candidate;
        break;
      }
    }
    if (chosen == nullptr) return std::unexpected(std::string(kUnknownProgramme));
  }
  const std::uint64_t range = chosen ? chosen->channels.size() : source.channels;
  const bool counted = positions.size() == 1 || positions.size() == 2;
  bool in_range = counted;
  for (std::uint64_t p : positions) in_range = in_range && p >= 1 && p <= range;
  if (!in_range || (positions.size() == 2 && positions[0] == positions[1]))
    return std::unexpected(std::string(kChooseInRangePositions));
  std::vector<std::uint64_t> channels;
  channels.reserve(positions.size());
  for (std::uint64_t p : positions) channels.push_back(chosen ? chosen->channels[p - 1] : p);
  return channels;
}

}  // namespace programme
