// The members of a long PCM export: one recording that backs a PCM read, with the digests of its
// manifests and media, where its frames sit in the delivery and in the output, and its source
// lineage. Written as a value (inside status documents) or compact into a canonical writer
// (inside digested preimages), 13 keys in declaration order, counters as decimal strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "store/lineage.hpp"

namespace export_jobs {

struct LongPcmMember {
  std::string recording_ref;
  std::string raw_manifest_sha256;
  std::string canonical_manifest_sha256;
  std::string original_wav_sha256;
  std::uint64_t original_container_bytes = 0;
  std::uint64_t original_frames = 0;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  std::uint64_t first_delivery_sample = 0;
  std::uint64_t selected_file_first_frame = 0;
  std::uint64_t selected_frames = 0;
  std::uint64_t output_first_frame = 0;
  std::optional<store::Evidence> lineage;
  bool operator==(const LongPcmMember&) const = default;
};

// object["members"] = [one object per member]; an empty list gives [].
void members_to_value(nlohmann::json& object, std::span<const LongPcmMember> members);
// The member "members":[...] of the object the canonical writer has open; fails with the sink.
common::IoResult<void> write_members_field(common::JsonWriter& w,
                                           std::span<const LongPcmMember> members);

}  // namespace export_jobs

template <>
struct common::RecordSchema<export_jobs::LongPcmMember> {
  using M = export_jobs::LongPcmMember;
  using C = common::CanonicalCounter;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::make_tuple(
      common::field<&M::recording_ref>("recording_ref"),
      common::field<&M::raw_manifest_sha256>("raw_manifest_sha256"),
      common::field<&M::canonical_manifest_sha256>("canonical_manifest_sha256"),
      common::field<&M::original_wav_sha256>("original_wav_sha256"),
      common::field_with<&M::original_container_bytes, C>("original_container_bytes"),
      common::field_with<&M::original_frames, C>("original_frames"),
      common::field<&M::engine_run>("engine_run"),
      common::field_with<&M::pcm_epoch, C>("pcm_epoch"),
      common::field_with<&M::first_delivery_sample, C>("first_delivery_sample"),
      common::field_with<&M::selected_file_first_frame, C>("selected_file_first_frame"),
      common::field_with<&M::selected_frames, C>("selected_frames"),
      common::field_with<&M::output_first_frame, C>("output_first_frame"),
      common::field<&M::lineage>("lineage", N));
};
