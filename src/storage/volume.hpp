// The storage volume that recorder settings, export destinations and bridge settings carry as
// their "storage": the local file system, or a remote one the host has mounted (NFS, SMB, an S3
// bucket through FUSE, SSHFS). Read with every key optional (kind "local", texts null), no other
// key and none twice; written compactly with all four keys in order. Plain values; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace storage {

enum class StorageKind : std::uint8_t { Local, Nfs, Smb, S3Fuse, Sshfs };

struct StorageVolume {
  StorageKind kind = StorageKind::Local;
  std::optional<std::string> mount_point;
  std::optional<std::string> remote;
  std::optional<std::string> fs_type;

  bool operator==(const StorageVolume&) const = default;
};

std::expected<StorageVolume, std::string> read_volume_record(const nlohmann::json& value);
// From JSON text; errors end in " at line L column C".
std::expected<StorageVolume, std::string> parse_volume_record(std::string_view text);
// Appends {"kind":..,"mount_point":..,"remote":..,"fs_type":..} to out; cannot fail.
void serialize_storage_volume(std::string& out, const StorageVolume& volume);

}  // namespace storage

template <>
struct common::EnumWords<storage::StorageKind> {
  static constexpr std::string_view name = "StorageKind";
  static constexpr std::array<std::string_view, 5> words{"local", "nfs", "smb", "s3_fuse", "sshfs"};
};

template <>
struct common::RecordSchema<storage::StorageVolume> {
  using V = storage::StorageVolume;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "StorageVolume";
  static constexpr auto fields = std::make_tuple(
      common::field<&V::kind>("kind", D), common::field<&V::mount_point>("mount_point", D),
      common::field<&V::remote>("remote", D), common::field<&V::fs_type>("fs_type", D));
  static constexpr std::size_t positional_minimum = 0;
};
