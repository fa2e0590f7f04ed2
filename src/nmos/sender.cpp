// Judging one NMOS sender. The reasons are checked in a fixed order and the first one that
// applies is the verdict; the digest covers the API version and the three documents whole, so
// any change of any of them names another stream.
#include "nmos/sender.hpp"

#include <array>
#include <charconv>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace nmos {

namespace {

constexpr std::string_view kMissingField = "missing NMOS resource field";
constexpr std::string_view kIdentityMismatch = "NMOS resource identity mismatch";
constexpr std::string_view kInvalidVersion = "invalid NMOS resource version";
constexpr std::string_view kInvalidMetadata = "invalid resource metadata";

constexpr std::string_view kTransportRtp = "urn:x-nmos:transport:rtp";
constexpr std::string_view kTransportMcast = "urn:x-nmos:transport:rtp.mcast";
constexpr std::string_view kTransportUcast = "urn:x-nmos:transport:rtp.ucast";
constexpr std::string_view kFormatAudio = "urn:x-nmos:format:audio";

constexpr std::string_view kReasonUnicast = "unicast routing is outside read-only discovery";
constexpr std::string_view kReasonNotAudio = "Source is not audio";
constexpr std::string_view kReasonEncoding =
    "only raw L16/L24 audio or AM824 AES3 transport is supported";
constexpr std::string_view kReasonRate =
    "PCM requires 44100/48000/96000 Hz; AM824 requires 48000 Hz";
constexpr std::string_view kReasonChannels =
    "only 1\u201364 channels are supported; SDP packetization must fit the PCM payload budget";
constexpr std::string_view kReasonPairs =
    "AM824 requires complete AES3 pairs (an even channel count in 2\u201364); SDP packetization "
    "must fit the wire payload budget";
constexpr std::string_view kReasonNoManifest = "sender has no SDP manifest";

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  // A non-negative integer, however the tree stores it.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool string_member_equals(const nlohmann::json& object, std::string_view name,
                          std::string_view expected) {
  const nlohmann::json* m = member(object, name);
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == expected;
}

std::string sanitized_label(const nlohmann::json& sender) {
  const nlohmann::json* label = member(sender, "label");
  if (label == nullptr || !label->is_string()) return std::string(kUnnamedSender);
  const std::string& text = label->get_ref<const std::string&>();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = common::decode_utf8_at(text, i);
    const std::size_t length = decoded.length;
    const char32_t c = decoded.code_point;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (decoded.ok() && !control) {
      if (out.size() + length > kMaxLabelBytes) break;
      out.append(text, i, length);
    }
    i += length;
  }
  return out.empty() ? std::string(kUnnamedSender) : out;
}

// The whole rate in hertz, when the flow states one.
std::optional<std::uint64_t> whole_rate(const nlohmann::json& flow) {
  const nlohmann::json* rate = member(flow, "sample_rate");
  if (rate == nullptr || !rate->is_object()) return std::nullopt;
  auto numerator = unsigned_member(*rate, "numerator");
  if (!numerator) return std::nullopt;
  if (member(*rate, "denominator") == nullptr) return numerator;
  auto denominator = unsigned_member(*rate, "denominator");
  if (!denominator || *denominator == 0 || *numerator % *denominator != 0) return std::nullopt;
  return *numerator / *denominator;
}

}  // namespace

bool is_canonical_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_resource_version(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view seconds = text.substr(0, colon);
  const std::string_view nanos = text.substr(colon + 1);
  if (seconds.empty() || seconds.size() > 20 || !all_digits(seconds)) return false;
  if (nanos.empty() || nanos.size() > 9 || !all_digits(nanos)) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  return ec == std::errc{} && end == seconds.data() + seconds.size();
}

NmosResult<std::string> read_text_member(const nlohmann::json& document, std::string_view name) {
  const nlohmann::json* m = member(document, name);
  if (m == nullptr || !m->is_string()) return nmos_invalid(kMissingField);
  return m->get<std::string>();
}

NmosResult<void> check_identity(const nlohmann::json& document, std::string_view expected_id) {
  if (!is_canonical_id(expected_id)) return nmos_invalid(kIdentityMismatch);
  auto id = read_text_member(document, "id");
  if (!id) return nmos_failure(id.error());
  if (*id != expected_id) return nmos_invalid(kIdentityMismatch);
  auto version = read_text_member(document, "version");
  if (!version) return nmos_failure(version.error());
  if (!is_resource_version(*version)) return nmos_invalid(kInvalidVersion);
  return {};
}

NmosResult<bool> read_sender_listing(const nlohmann::json& sender) {
  auto id = read_text_member(sender, "id");
  if (!id) return nmos_failure(id.error());
  if (auto identity = check_identity(sender, *id); !identity) return nmos_failure(identity.error());
  const nlohmann::json* subscription = member(sender, "subscription");
  const nlohmann::json* active = subscription ? member(*subscription, "active") : nullptr;
  const bool is_active = active != nullptr && active->is_boolean() && active->get<bool>();
  const bool rtp = string_member_equals(sender, "transport", kTransportRtp) ||
                   string_member_equals(sender, "transport", kTransportMcast) ||
                   string_member_equals(sender, "transport", kTransportUcast);
  const nlohmann::json* flow_id = member(sender, "flow_id");
  const bool flow_ok = flow_id != nullptr && flow_id->is_string() &&
                       is_canonical_id(flow_id->get_ref<const std::string&>());
  return is_active && rtp && flow_ok;
}

NmosResult<NmosStream> accept_sender(const NmosQueryConfig& config, const http::HttpUrl& query_url,
                                     const nlohmann::json& sender, const nlohmann::json& flow,
                                     const nlohmann::json& source, std::string_view api_version) {
  NmosStream stream;
  auto id = read_text_member(sender, "id");
  if (!id) return nmos_failure(id.error());
  stream.id = std::move(*id);
  auto sender_version = read_text_member(sender, "version");
  auto flow_version = read_text_member(flow, "version");
  auto source_version = read_text_member(source, "version");
  auto transport = read_text_member(sender, "transport");
  if (!sender_version || !flow_version || !source_version || !transport)
    return nmos_invalid(kMissingField);
  stream.sender_version = std::move(*sender_version);
  stream.flow_version = std::move(*flow_version);
  stream.source_version = std::move(*source_version);
  stream.transport = std::move(*transport);
  stream.api_version = std::string(api_version);
  stream.label = sanitized_label(sender);

  const nlohmann::json* channels = member(source, "channels");
  stream.channels = channels != nullptr && channels->is_array() ? channels->size() : 0;
  stream.sample_rate = whole_rate(flow);
  std::optional<std::uint64_t> required_depth;
  const nlohmann::json* media_type = member(flow, "media_type");
  if (media_type != nullptr && media_type->is_string()) {
    const std::string& type = media_type->get_ref<const std::string&>();
    if (type == "audio/AM824") {
      stream.format = "AM824";
    } else if (type == "audio/L16") {
      stream.format = "L16";
      required_depth = 16;
    } else if (type == "audio/L24") {
      stream.format = "L24";
      required_depth = 24;
    }
  }

  const nlohmann::json* href = member(sender, "manifest_href");
  const bool has_manifest = href != nullptr && href->is_string();
  if (has_manifest) {
    const std::string& text = href->get_ref<const std::string&>();
    stream.manifest_allowed = check_manifest_href(config, text).has_value();
    stream.manifest_origin = http::loose_origin_text(text);
  }

  const bool am824 = stream.format == "AM824";
  const auto rate = stream.sample_rate;
  std::optional<std::string_view> reason;
  if (stream.transport == kTransportUcast) {
    reason = kReasonUnicast;
  } else if (!string_member_equals(source, "format", kFormatAudio)) {
    reason = kReasonNotAudio;
  } else if (!stream.format) {
    reason = kReasonEncoding;
  } else if (required_depth && unsigned_member(flow, "bit_depth") != required_depth) {
    reason = kReasonEncoding;
  } else if (!rate || (*rate != 44100 && *rate != 48000 && *rate != 96000)) {
    reason = kReasonRate;
  } else if (am824 && *rate != 48000) {
    reason = kReasonRate;
  } else if (stream.channels < 1 || stream.channels > 64) {
    reason = kReasonChannels;
  } else if (am824 && (stream.channels < 2 || stream.channels % 2 != 0)) {
    reason = kReasonPairs;
  } else if (!has_manifest) {
    reason = kReasonNoManifest;
  }
  stream.compatible = !reason;
  if (reason) stream.reason = std::string(*reason);

  nlohmann::json digested = nlohmann::json::array();
  digested.push_back(api_version);
  digested.push_back(sender);
  digested.push_back(flow);
  digested.push_back(source);
  std::string text;
  try {
    text = common::dump_json_value(digested);
  } catch (const std::exception&) {
    return nmos_invalid(kInvalidMetadata);
  }
  stream.version = common::sha256_hex(text);
  stream.query_url = query_url;
  stream.sender = sender;
  return stream;
}

std::optional<std::uint32_t> declared_ssrc(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ssrc:";
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    const std::size_t word_start = rest.find_first_not_of(kBlanks);
    if (word_start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(word_start);
    std::string_view word = rest.substr(0, rest.find_first_of(kBlanks));
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || !all_digits(word)) return std::nullopt;
    std::uint32_t value = 0;
    const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || p != word.data() + word.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

nlohmann::json stream_value(const NmosStream& s) {
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["id"] = s.id;
  out["version"] = s.version;
  out["api_version"] = s.api_version;
  out["sender_version"] = s.sender_version;
  out["flow_version"] = s.flow_version;
  out["source_version"] = s.source_version;
  out["label"] = s.label;
  out["transport"] = s.transport;
  out["format"] = optional_text(s.format);
  out["sample_rate"] = s.sample_rate ? nlohmann::json(*s.sample_rate) : nlohmann::json(nullptr);
  out["channels"] = s.channels;
  out["compatible"] = s.compatible;
  out["reason"] = optional_text(s.reason);
  out["manifest_origin"] = optional_text(s.manifest_origin);
  out["manifest_allowed"] = s.manifest_allowed;
  return out;
}

}  // namespace nmos
