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
constexpr std::array<std::string_view, 2> kClockKeys{"boot_id", "monotonic_namespace"};

bool interface_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

common::ReadStatus ClockIdentityCodec::read(const common::JsonNode& n, server::ClockIdentity& out) {
  if (!n.is_object()) return common::invalid_type(n, "struct ClockIdentity");
  bool seen_boot = false;
  bool seen_namespace = false;
  server::ClockIdentity result;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    const std::string& key = n.keys[i];
    const common::JsonNode& value = n.items[i];
    if (key == kClockKeys[0]) {
      if (seen_boot) return common::custom_error("duplicate field `boot_id`", value);
      seen_boot = true;
      if (auto r = common::JsonCodec<std::optional<std::string>>::read(value, result.boot_id); !r)
        return r;
    } else if (key == kClockKeys[1]) {
      if (seen_namespace)
        return common::custom_error("duplicate field `monotonic_namespace`", value);
      seen_namespace = true;
      if (auto r = common::JsonCodec<std::string>::read(value, result.monotonic_namespace); !r)
        return r;
    } else {
      return common::custom_error(
          "unknown field `" + key + "`, expected " + common::expected_names(kClockKeys), value);
    }
  }
  if (!seen_namespace) return common::custom_error("missing field `monotonic_namespace`", n);
  out = std::move(result);
  return {};
}

void ClockIdentityCodec::write(common::JsonWriter& w, const server::ClockIdentity& v) {
  w.begin_object().key("boot_id");
  if (v.boot_id)
    w.string(*v.boot_id);
  else
    w.null();
  w.key("monotonic_namespace").string(v.monotonic_namespace).end_object();
}

std::expected<Observation, std::string> read_observation(const nlohmann::json& value) {
  return common::read_json_value<Observation>(value);
}

bool is_acceptable_observation(const Observation& o) {
  const std::string& id = o.interface_id;
  if (id.empty() || id.size() > kInterfaceIdMax || id == "." || id == "..") return false;
  for (char c : id)
    if (!interface_char(c)) return false;
  return o.reason.size() <= kReasonMax;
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
