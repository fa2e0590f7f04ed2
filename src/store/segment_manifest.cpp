// Reading a segment manifest from a parsed value. The object form is the shared record reader's;
// the positional form is read here, because a short array fails at the first required position
// it lacks (which the error names), not at its own length.
#include "store/segment_manifest.hpp"

#include <nlohmann/json.hpp>

namespace store {
namespace {

constexpr std::size_t kManifestMembers = 35;
constexpr std::string_view kManifestExpected = "struct Manifest";
constexpr std::string_view kManifestWithCount = "struct Manifest with 35 elements";
constexpr std::string_view kManifestSurplus = "fewer elements in array";

// Positions an array may end before: the programme, the run, the producer and the last three.
constexpr std::array<bool, kManifestMembers> kManifestMayEndBefore = [] {
  std::array<bool, kManifestMembers> may{};
  for (std::size_t position : {0u, 5u, 6u, 32u, 33u, 34u}) may[position] = true;
  return may;
}();

}  // namespace

std::expected<SegmentManifest, std::string> read_segment_manifest_value(
    const nlohmann::json& value) {
  return common::read_json_value<SegmentManifest>(value);
}

std::expected<common::ProgrammeIdentity, std::string> read_programme_identity(
    const nlohmann::json& value) {
  return common::read_json_value<common::ProgrammeIdentity>(value);
}

}  // namespace store

namespace common {

ReadStatus JsonCodec<store::SegmentManifest>::read(const JsonNode& n, store::SegmentManifest& out) {
  if (n.is_object()) return read_record(n, out);
  if (!n.is_array()) return invalid_type(n, store::kManifestExpected);
  constexpr auto& fields = RecordSchema<store::SegmentManifest>::fields;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> ==
                store::kManifestMembers);
  store::SegmentManifest manifest;
  for (std::size_t position = 0; position < store::kManifestMembers; ++position) {
    if (position >= n.items.size()) {
      if (store::kManifestMayEndBefore[position]) continue;
      return invalid_length(position, store::kManifestWithCount, n);
    }
    ReadStatus r;
    detail::visit_field(fields, position, [&](const auto& f) {
      r = detail::read_member(f, n.items[position], manifest);
    });
    if (!r) return r;
  }
  if (n.items.size() > store::kManifestMembers)
    return invalid_length(n.items.size(), store::kManifestSurplus, n);
  out = std::move(manifest);
  return {};
}

}  // namespace common
