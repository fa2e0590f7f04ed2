// Storage volume records: the shared record reader with every member defaulted.
#include "storage/volume.hpp"

#include <nlohmann/json.hpp>

namespace storage {

std::expected<StorageVolume, std::string> read_volume_record(const nlohmann::json& value) {
  return common::read_json_value<StorageVolume>(value);
}

std::expected<StorageVolume, std::string> parse_volume_record(std::string_view text) {
  return common::read_json_text<StorageVolume>(text);
}

void serialize_storage_volume(std::string& out, const StorageVolume& volume) {
  out.append(common::write_json_text(volume));
}

}  // namespace storage
