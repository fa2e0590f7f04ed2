// Fleet monitoring references. The length prefix of every item, the tag included, keeps two
// different part lists from ever hashing the same bytes.
#include "archive_fleet/reference.hpp"

#include <cstdint>

#include "common/ids.hpp"

namespace archive_fleet {
namespace {

void append_prefixed(std::string& out, std::string_view item) {
  const std::uint64_t length = item.size();
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(item);
}

}  // namespace

std::string monitoring_reference_digest(std::string_view seed, std::string_view label,
                                        std::span<const std::string_view> parts) {
  std::string input;
  std::size_t size =
      8 * (3 + parts.size()) + kMonitoringReferenceTag.size() + seed.size() + label.size();
  for (std::string_view part : parts) size += part.size();
  input.reserve(size);
  append_prefixed(input, kMonitoringReferenceTag);
  append_prefixed(input, seed);
  append_prefixed(input, label);
  for (std::string_view part : parts) append_prefixed(input, part);
  return common::sha256_hex(std::string_view(input));
}

std::string monitoring_reference_digest(std::string_view seed, std::string_view label,
                                        std::initializer_list<std::string_view> parts) {
  return monitoring_reference_digest(
      seed, label, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string native_monitoring_reference(std::string_view seed, std::string_view source_id) {
  return monitoring_reference_digest(seed, "native_rtp", {source_id});
}

}  // namespace archive_fleet
