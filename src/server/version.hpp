// Application version texts: whether a text is a plain release version (MAJOR.MINOR.PATCH with
// optional build metadata) or an internal build version, and the numbered release it belongs
// to. Pure functions of the text; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Longest version text accepted, in bytes.
inline constexpr std::size_t kMaxVersionBytes = 96;

// MAJOR.MINOR.PATCH, optionally followed by "+" and dot-separated build identifiers; nothing
// for any other text (a pre-release part included).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// A release version without build metadata, "-internal.", a real UTC time stamp
// YYYYMMDDhhmmss, ".", 12 lower-case hexadecimal digits and optionally ".testkey"; the release
// part's numbers, or nothing.
std::optional<ReleaseVersion> parse_internal_build_version(std::string_view text);

}  // namespace server
