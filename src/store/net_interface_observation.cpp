// Media-link observations: strict reading, the acceptance rules of a stored observation and the
// budgeted sanitising read of a stored list.
#include "store/net_interface_observation.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace store {
namespace {

constexpr std::size_t kInterfaceIdMax = 15;
constexpr std::size_t kReasonMax = 48;

bool interface_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

common::ReadStatus ClockIdentityCodec::read(const common::JsonNode& n, server::ClockIdentity& out) {
  return common::read_record(n, out);
}

void ClockIdentityCodec::write(common::JsonWriter& w, const server::ClockIdentity& v) {
  common::write_record(w, v);
}

std::expected<server::ClockIdentity, std::string> read_clock_identity(const nlohmann::json& value) {
  return common::read_json_value<server::ClockIdentity>(value);
}

std::expected<Observation, std::string> read_observation(const nlohmann::json& value) {
  return common::read_json_value<Observation>(value);
}

bool is_valid_interface_name(std::string_view id) {
  if (id.empty() || id.size() > kInterfaceIdMax || id == "." || id == "..") return false;
  for (char c : id)
    if (!interface_char(c)) return false;
  return true;
}

bool is_acceptable_observation(const Observation& o) {
  return is_valid_interface_name(o.interface_id) && o.reason.size() <= kReasonMax;
}

std::optional<Observation> ObservationCursor::next_valid_observation() {
  while (budget_ > 0 && index_ < elements_.size()) {
    const nlohmann::json& element = elements_[index_++];
    --budget_;
    auto observation = read_observation(element);
    if (observation && is_acceptable_observation(*observation)) return std::move(*observation);
  }
  return std::nullopt;
}

std::vector<Observation> sanitize_media_links(const nlohmann::json& value) {
  std::vector<Observation> kept;
  if (!value.is_array()) return kept;
  const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
  ObservationCursor cursor(std::span<const nlohmann::json>(elements.data(), elements.size()));
  while (auto observation = cursor.next_valid_observation())
    kept.push_back(std::move(*observation));
  return kept;
}

}  // namespace store
