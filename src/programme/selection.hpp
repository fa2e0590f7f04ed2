// Which source channels an operator means when choosing one or two channels to listen to: source
// channels themselves, or positions within one of the source's programmes mapped through its
// channel list. Pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/source.hpp"

namespace programme {

inline constexpr std::string_view kUnknownProgramme = "unknown programme";
inline constexpr std::string_view kChooseInRangePositions =
    "choose one or two distinct in-range channel positions";

// One or two distinct positions in 1..range, the range being the programme's channel count (with
// a programme ID) or the source's; the source channels they name, in the given order.
std::expected<std::vector<std::uint64_t>, std::string> select_listen_channels(
    const config::SourceConfig& source, std::optional<std::string_view> programme_id,
    std::span<const std::uint64_t> positions);

}  // namespace programme
