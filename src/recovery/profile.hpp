// The backup data profile: one member per data store a backup holds (the events database, the
// bootstrap and editable configuration, the recorder settings, programme recording, the archive
// inventory and the PCM, raw and bookmark manifests), and its JSON value form. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace recovery {

struct Profile {
  std::string id;
  std::string event_store;
  std::uint32_t bootstrap_config = 0;
  std::uint32_t editable_config = 0;
  std::uint32_t logger_settings = 0;
  bool programme_recording = false;
  std::optional<std::uint32_t> archive_inventory;  // none: the backup holds no archive inventory
  std::vector<std::uint32_t> pcm_manifests;
  std::vector<std::uint32_t> raw_manifests;
  std::vector<std::uint32_t> bookmark_versions;
  bool operator==(const Profile&) const = default;
};

// The profile as a JSON object value of its ten members ("archive_inventory" null when none).
nlohmann::json profile_to_value(const Profile& profile);

}  // namespace recovery

template <>
struct common::RecordSchema<recovery::Profile> {
  using P = recovery::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::id>("id"), common::field<&P::event_store>("event_store"),
      common::field<&P::bootstrap_config>("bootstrap_config"),
      common::field<&P::editable_config>("editable_config"),
      common::field<&P::logger_settings>("logger_settings"),
      common::field<&P::programme_recording>("programme_recording"),
      common::field<&P::archive_inventory>("archive_inventory", common::Presence::Nullable),
      common::field<&P::pcm_manifests>("pcm_manifests"),
      common::field<&P::raw_manifests>("raw_manifests"),
      common::field<&P::bookmark_versions>("bookmark_versions"));
};
