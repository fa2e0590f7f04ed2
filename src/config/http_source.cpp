// HTTP audio source declarations: the reader of the tagged reconnection budget (an object with
// its "mode" among the limits, or the array of the mode and the limits), the compact
// writer whose bytes are digested, and the declaration check in its fixed order (identifier,
// budget, kind and profile, label, URL, destination policy).
#include "config/http_source.hpp"

#include "common/display_label.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "http_source/url.hpp"

namespace config {
namespace {

constexpr std::string_view kInvalidHttpSourceId =
    "HTTP audio source ID must be a nonzero compact lowercase 32-hex UUID";
constexpr std::string_view kInvalidReconnect =
    "HTTP reconnect budget outside supported finite bounds";
constexpr std::string_view kKindProfileMismatch = "HTTP audio source kind and profile must match";
constexpr std::string_view kInvalidLabel =
    "HTTP audio source label must be 1..128 bytes without controls";

constexpr std::string_view kWireName = "Wire";
constexpr std::array<std::string_view, 2> kModes{"off", "bounded"};

constexpr std::size_t kMaxLabelBytes = 128;

using common::text_failure;

bool reconnect_within_bounds(const HttpReconnectBudget& budget) {
  if (budget.is_off()) return true;
  const HttpReconnectBounds& b = *budget.bounded;
  return b.max_retries >= 1 && b.max_retries <= 8 && b.initial_backoff_ms >= 250 &&
         b.initial_backoff_ms <= 30000 && b.max_backoff_ms >= b.initial_backoff_ms &&
         b.max_backoff_ms <= 30000 && b.max_elapsed_ms >= b.initial_backoff_ms &&
         b.max_elapsed_ms <= 300000;
}

int hex_nibble(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

common::ReadStatus HttpReconnectWire::read(const common::JsonNode& n, HttpReconnectBudget& out) {
  if (n.is_array()) {
    // The array form: the mode, then the bounded limits in member order.
    if (n.items.empty()) return common::detail::missing_field(n, "mode");
    std::size_t mode = 0;
    if (auto r = common::read_enum_word(n.items[0], kWireName, kModes, mode); !r) return r;
    common::JsonNode limits;
    limits.kind = common::JsonKind::Array;
    limits.start = n.start;
    limits.end = n.end;
    limits.items.assign(n.items.begin() + 1, n.items.end());
    if (mode == 0) {
      if (!limits.items.empty())
        return common::invalid_length(limits.items.size(), "fewer elements in array", n);
      out.bounded.reset();
      return {};
    }
    HttpReconnectBounds bounds;
    if (auto r = common::read_record(limits, bounds); !r) return r;
    out.bounded = bounds;
    return {};
  }
  if (!n.is_object())
    return common::invalid_type(
        n, common::expectation_text(common::RecordForm::InternallyTagged, kWireName));
  std::size_t mode_index = n.keys.size();
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i] != "mode") continue;
    if (mode_index != n.keys.size()) return common::detail::duplicate_field(n, i);
    mode_index = i;
  }
  if (mode_index == n.keys.size()) return common::detail::missing_field(n, "mode");
  std::size_t mode = 0;
  if (auto r = common::read_enum_word(n.items[mode_index], kWireName, kModes, mode); !r) return r;

  // The limits are the other members of the same object.
  common::JsonNode limits;
  limits.kind = common::JsonKind::Object;
  limits.start = n.start;
  limits.end = n.end;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (i == mode_index) continue;
    limits.keys.push_back(n.keys[i]);
    limits.items.push_back(n.items[i]);
    limits.key_ends.push_back(n.key_ends[i]);
  }
  if (mode == 0) {
    // Writers never add members to "off"; a stray one is refused rather than ignored.
    if (!limits.keys.empty()) return common::detail::unknown_field(limits, 0, {});
    out.bounded.reset();
    return {};
  }
  HttpReconnectBounds bounds;
  if (auto r = common::read_record(limits, bounds); !r) return r;
  out.bounded = bounds;
  return {};
}

void HttpReconnectWire::write(common::JsonWriter& w, const HttpReconnectBudget& budget) {
  w.begin_object();
  if (budget.is_off()) {
    w.key("mode").string("off");
  } else {
    const HttpReconnectBounds& b = *budget.bounded;
    w.key("mode").string("bounded");
    w.key("max_retries").u64(b.max_retries);
    w.key("initial_backoff_ms").u64(b.initial_backoff_ms);
    w.key("max_backoff_ms").u64(b.max_backoff_ms);
    w.key("max_elapsed_ms").u64(b.max_elapsed_ms);
  }
  w.end_object();
}

std::expected<HttpAudioSourceConfig, common::JsonReadError> read_http_audio_source(
    const common::JsonNode& n) {
  return common::read_json_node<HttpAudioSourceConfig>(n);
}

std::expected<std::vector<HttpAudioSourceConfig>, common::JsonReadError> read_http_audio_sources(
    const common::JsonNode& n) {
  return common::read_json_node<std::vector<HttpAudioSourceConfig>>(n);
}

void write_http_audio_source(common::JsonWriter& w, const HttpAudioSourceConfig& source) {
  w.begin_object();
  w.key("source_id").string(source.source_id);
  w.key("label").string(source.label);
  w.key("kind").string(common::enum_word(source.kind));
  w.key("profile").string(common::enum_word(source.profile));
  if (source.recording_representation != RecordingRepresentation::OriginalEncoded)
    w.key("recording_representation").string(common::enum_word(source.recording_representation));
  if (!source.reconnect.is_off()) {
    w.key("reconnect");
    HttpReconnectWire::write(w, source.reconnect);
  }
  w.key("url").string(source.url);
  w.key("transport_policy").string(common::enum_word(source.transport_policy));
  if (source.destination_policy) {
    w.key("destination_policy");
    write_destination_policy(w, *source.destination_policy);
  }
  w.end_object();
}

std::string http_audio_source_text(const HttpAudioSourceConfig& source) {
  return common::write_json_text(source);
}

std::expected<std::array<std::uint8_t, 16>, std::string> validate_http_audio_source_id(
    const HttpAudioSourceConfig& source) {
  if (!common::is_nonzero_lower_hex_32(source.source_id)) return text_failure(kInvalidHttpSourceId);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(hex_nibble(source.source_id[2 * i]) * 16 +
                                         hex_nibble(source.source_id[2 * i + 1]));
  return bytes;
}

std::expected<void, std::string> validate_http_audio_source(const HttpAudioSourceConfig& source) {
  if (auto id = validate_http_audio_source_id(source); !id) return std::unexpected(id.error());
  if (!reconnect_within_bounds(source.reconnect)) return text_failure(kInvalidReconnect);
  if (static_cast<std::uint8_t>(source.kind) != static_cast<std::uint8_t>(source.profile))
    return text_failure(kKindProfileMismatch);
  if (source.label.empty() || source.label.size() > kMaxLabelBytes ||
      common::has_control_chars(source.label))
    return text_failure(kInvalidLabel);
  auto url = http_source::validate_audio_url(source.url, source.transport_policy);
  if (!url) return std::unexpected(url.error());
  if (source.destination_policy) {
    if (auto r = validate_destination_policy(*source.destination_policy, *url, source.url); !r)
      return r;
  }
  return {};
}

}  // namespace config
