// SAP datagram parsing. Only SAP version 1 with an IPv4 originating source, no authentication,
// encryption or compression is read; the SDP must be UTF-8 without controls other than TAB, CR
// and LF, every CR ending a line. The identity digests the listener's interface, the sender, the
// SAP origin and the SDP origin without its version, so a new version keeps the identity.
#include "sap/announcement.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/counters.hpp"
#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "config/sdp.hpp"
#include "discovery/note.hpp"
#include "sap/origin.hpp"

namespace sap {

namespace {

constexpr std::size_t kIpv6SapHeaderBytes = 20;
constexpr std::size_t kMaxSessionNameChars = 128;
constexpr std::size_t kMaxFormatChars = 32;
constexpr std::size_t kMaxConnectionChars = 64;
constexpr std::string_view kPreviewSourceId = "sap-preview";
constexpr std::string_view kPreviewLabel = "SAP preview";
constexpr std::string_view kRtpmapPrefix = "a=rtpmap:";
constexpr std::string_view kSsrcPrefix = "a=ssrc:";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_refused_origin(const config::Ipv4Address& origin) {
  const auto& o = origin.octets;
  const bool zero = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
  const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  return zero || broadcast || (o[0] >= 224 && o[0] <= 239);
}

// Valid UTF-8, no control character but TAB, LF and CR, nothing in U+007F..U+009F, and every CR
// followed by LF.
bool is_acceptable_sdp_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (!d.ok()) return false;
    const char32_t c = d.code_point;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c >= 0x7F && c <= 0x9F) return false;
    if (c == '\r' && (at + 1 >= text.size() || text[at + 1] != '\n')) return false;
    at += d.length;
  }
  return true;
}

// The text without Unicode white space at either end; the text must be UTF-8.
std::string_view trim_sdp_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (!is_unicode_white_space(d.code_point)) {
      if (first == text.size()) first = at;
      end = at + d.length;
    }
    at += d.length;
  }
  return first >= end ? std::string_view() : text.substr(first, end - first);
}

// The fields of a UTF-8 text separated by runs of Unicode white space.
std::vector<std::string_view> split_sdp_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(text, at);
    if (is_unicode_white_space(d.code_point)) {
      if (in_field) fields.push_back(text.substr(start, at - start));
      in_field = false;
    } else if (!in_field) {
      start = at;
      in_field = true;
    }
    at += d.length;
  }
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

// The non-empty trimmed lines, or nothing when there are too many or one breaks the line rule.
std::optional<std::vector<std::string_view>> announced_sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    const std::size_t end = std::min(sdp.find('\n', start), sdp.size());
    const std::string_view line = trim_sdp_white_space(sdp.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (lines.size() == kMaxSdpLines) return std::nullopt;
    if (line.size() < 2 || line.size() > kMaxSdpLineBytes || line[1] != '=') return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// An unsigned decimal of at most `max`: one leading "+", no other sign; overflow does not read.
std::optional<std::uint64_t> sdp_decimal(std::string_view text, std::uint64_t max) {
  const auto value = common::parse_u64_decimal(text);
  if (!value || *value > max) return std::nullopt;
  return *value;
}

std::string identity_of(const SapDatagram& datagram, const config::Ipv4Address& origin,
                        std::string_view origin_key) {
  std::string text = std::to_string(datagram.interface_index);
  text.push_back('\0');
  text.append(datagram.interface_name);
  text.push_back('\0');
  text.append(config::format_ipv4_address(datagram.sender));
  text.push_back('\0');
  text.append(config::format_ipv4_address(origin));
  text.push_back('\0');
  text.append(origin_key);
  return common::sha256_hex(text);
}

// The rtpmap line's encoding, clock rate and channels, when it has all three parts.
void read_announced_rtpmap(std::string_view line, SapAnnouncement& a) {
  const std::string_view rest = line.substr(kRtpmapPrefix.size());
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return;
  std::vector<std::string_view> parts;
  std::string_view encoding = rest.substr(space + 1);
  for (std::size_t start = 0;;) {
    const std::size_t slash = encoding.find('/', start);
    parts.push_back(encoding.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return;
  a.format = common::truncate_chars(parts[0], kMaxFormatChars);
  const auto rate = sdp_decimal(parts[1], std::numeric_limits<std::uint32_t>::max());
  a.sample_rate =
      rate ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*rate)) : std::nullopt;
  const auto channels = sdp_decimal(parts[2], std::numeric_limits<std::uint16_t>::max());
  a.channels =
      channels ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*channels)) : std::nullopt;
}

}  // namespace

std::expected<SapAnnouncement, SapRefusal> parse_sap_datagram(const SapDatagram& datagram) {
  const std::span<const std::uint8_t> bytes = datagram.bytes;
  const auto invalid = std::unexpected(SapRefusal::Invalid);
  const auto unsupported = std::unexpected(SapRefusal::Unsupported);
  if (bytes.size() < kSapHeaderBytes || bytes.size() > kMaxSapDatagramBytes) return invalid;
  const std::uint8_t flags = bytes[0];
  if ((flags & kVersionMask) != kVersionOne) return invalid;
  const std::size_t authentication_bytes = 4u * bytes[1];
  if ((flags & kAddressTypeBit) != 0)
    return bytes.size() >= authentication_bytes + kIpv6SapHeaderBytes ? unsupported : invalid;
  if (bytes.size() < authentication_bytes + kSapHeaderBytes) return invalid;
  if (authentication_bytes != 0 || (flags & (kEncryptionBit | kCompressionBit)) != 0)
    return unsupported;

  SapAnnouncement a;
  a.deletion = (flags & kMessageTypeBit) != 0;
  a.message_id_hash = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  std::memcpy(a.origin.octets.data(), bytes.data() + 4, 4);
  if (is_refused_origin(a.origin)) return invalid;
  a.sender = datagram.sender;

  std::string_view payload = as_text(bytes.subspan(kSapHeaderBytes));
  std::string_view sdp;
  if (payload.starts_with("v=0\n") || payload.starts_with("v=0\r\n") ||
      (a.deletion && payload.starts_with("o="))) {
    sdp = payload;
  } else {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string_view::npos) return invalid;
    if (nul != kSdpPayloadType.size() || payload.substr(0, nul) != kSdpPayloadType)
      return unsupported;
    sdp = payload.substr(nul + 1);
  }
  if (sdp.empty() || sdp.size() > kMaxAnnouncedSdpBytes) return invalid;
  if (!is_acceptable_sdp_text(sdp)) return invalid;
  const auto lines = announced_sdp_lines(sdp);
  if (!lines || lines->empty()) return invalid;
  if (a.deletion) {
    if (lines->size() != 1) return invalid;
  } else if ((*lines)[0] != "v=0") {
    return invalid;
  }
  std::optional<std::string_view> origin_line;
  for (std::string_view line : *lines) {
    if (!line.starts_with("o=")) continue;
    if (origin_line) return invalid;
    origin_line = line;
  }
  if (!origin_line) return invalid;
  auto origin = parse_origin_line(*origin_line);
  if (!origin) return invalid;
  a.origin_key = std::move(origin->key);
  a.session_version = origin->session_version;
  a.sdp = std::string(sdp);
  a.id = identity_of(datagram, a.origin, a.origin_key);
  return a;
}

void describe_sap_announcement(SapAnnouncement& a, std::string_view interface_name) {
  a.version = common::sha256_hex(a.sdp);
  a.name = std::string(kUnnamedSession);
  a.format.reset();
  a.sample_rate.reset();
  a.channels.reset();
  a.ssrc.reset();
  a.source.reset();
  a.stop_time.reset();
  bool any_time = false;
  bool unbounded = false;
  std::uint64_t latest_stop = 0;
  // The SDP was checked when the datagram was parsed, so every line reads.
  const auto lines = announced_sdp_lines(a.sdp);
  for (std::string_view line : lines.value_or(std::vector<std::string_view>{})) {
    if (line.starts_with("s=")) {
      a.name = common::truncate_chars(line.substr(2), kMaxSessionNameChars);
    } else if (line.size() >= kRtpmapPrefix.size() && line.starts_with(kRtpmapPrefix)) {
      read_announced_rtpmap(line, a);
    } else if (line.starts_with(kSsrcPrefix)) {
      const auto tokens = split_sdp_fields(line.substr(kSsrcPrefix.size()));
      const auto ssrc = tokens.empty()
                            ? std::nullopt
                            : sdp_decimal(tokens[0], std::numeric_limits<std::uint32_t>::max());
      a.ssrc =
          ssrc ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*ssrc)) : std::nullopt;
    } else if (line.starts_with("c=")) {
      const auto tokens = split_sdp_fields(line.substr(2));
      a.source =
          tokens.size() >= 3
              ? std::optional<std::string>(common::truncate_chars(tokens[2], kMaxConnectionChars))
              : std::nullopt;
    } else if (line.starts_with("t=")) {
      any_time = true;
      const auto tokens = split_sdp_fields(line.substr(2));
      const auto stop = tokens.size() >= 2
                            ? sdp_decimal(tokens[1], std::numeric_limits<std::uint64_t>::max())
                            : std::nullopt;
      if (!stop || *stop == 0)
        unbounded = true;
      else
        latest_stop = std::max(latest_stop, *stop);
    }
  }
  if (any_time && !unbounded) a.stop_time = latest_stop;

  auto parsed = config::parse_source_sdp(kPreviewSourceId, kPreviewLabel, a.sdp, a.ssrc.value_or(0),
                                         interface_name, true, true);
  a.compatible = parsed.has_value();
  if (!parsed) {
    a.reason = std::move(parsed.error());
  } else if (parsed->analysis) {
    a.reason = discovery::analysis_only_note(std::move(parsed->analysis->reason));
  } else if (!a.ssrc) {
    a.reason = std::string(kEnterSsrc);
  } else {
    a.reason.reset();
  }
}

}  // namespace sap
