// Two records nested in archive records: the source profile of a producer identity (the
// configured source and the configuration revision that produced a piece of archived media) and
// the media of an archive listing row, tagged by "kind". The three media descriptions are read by
// their formats' own readers; this reader selects the kind and holds the other members for them.
// Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

struct SourceProfile {
  std::string source_id;
  std::uint64_t config_revision = 0;

  bool operator==(const SourceProfile&) const = default;
};

// "pcm", "am824_wire" or "original_radio", with the variant's members held for its reader.
struct SegmentMedia {
  using Pcm = VariantBody;
  using Am824Wire = VariantBody;
  using OriginalRadio = VariantBody;
  std::variant<Pcm, Am824Wire, OriginalRadio> variant;
};

std::expected<SourceProfile, std::string> read_source_profile(const nlohmann::json& value);
std::expected<SegmentMedia, std::string> read_segment_media(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::SourceProfile> {
  static constexpr std::string_view name = "SourceProfile";
  static constexpr auto fields =
      std::make_tuple(common::field<&store::SourceProfile::source_id>("source_id"),
                      common::field<&store::SourceProfile::config_revision>("config_revision"));
};

template <>
struct common::JsonCodec<store::SegmentMedia> {
  static ReadStatus read(const JsonNode& n, store::SegmentMedia& out) {
    return store::read_tagged_variant(n, store::kMediaTags, out.variant);
  }
  static void write(JsonWriter& w, const store::SegmentMedia& v) {
    store::write_tagged_variant(w, store::kMediaTags, v.variant);
  }
};
