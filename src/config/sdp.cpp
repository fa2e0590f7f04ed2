// The source SDP parser. The first failing rule ends a parse with its sentence and nothing else
// is returned. Lines are examined in place as views into the input; only the values a
// declaration keeps are copied. Everything outside the accepted subset that could change how
// the stream must be received is refused; lines that cannot change it are ignored.
#include "config/sdp.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "clock_reference/declarations.hpp"
#include "common/display_label.hpp"
#include "common/error.hpp"
#include "config/sdp_lines.hpp"
#include "model/read.hpp"

namespace config {

namespace {

// ---------------------------------------------------------------------------------------
// Sentences

constexpr std::string_view kInvalidSdp = "invalid/oversized SDP";
constexpr std::string_view kCarriageReturn = "invalid SDP carriage return";
constexpr std::string_view kMissingMedia = "missing audio media";

constexpr std::string_view kOneGroup = "DUP requires one session-level group";
constexpr std::string_view kNeedsGrouping = "multiple media require explicit DUP grouping";
constexpr std::string_view kTwoMids = "exactly two distinct DUP mids required";
constexpr std::string_view kMidNotFound = "DUP mid does not identify a media section";
constexpr std::string_view kDuplicateMid = "duplicate media mid";
constexpr std::string_view kLegsDiffer =
    "DUP legs must declare the same supported audio identity and packetization";
constexpr std::string_view kLegDeclarationsDisagree =
    "DUP clock/channel/SSRC declarations disagree";
constexpr std::string_view kGroupNeedsDup = "SDP group requires exactly two DUP media sections";

constexpr std::string_view kMalformedLine = "malformed SDP line";
constexpr std::string_view kEncrypted = "encrypted or key-bearing SDP is unsupported";
constexpr std::string_view kDuplicatePacketTime = "duplicate packet time";
constexpr std::string_view kDuplicateMaxPacketTime = "duplicate maximum packet time";
constexpr std::string_view kMultipleFmtp = "multiple format parameter declarations unsupported";
constexpr std::string_view kInvalidSsrc = "invalid SDP SSRC";
constexpr std::string_view kSsrcContradicts = "SDP SSRC contradicts configured source identity";
constexpr std::string_view kSsrcGroup = "multiple SDP synchronization sources are unsupported";
constexpr std::string_view kMalformedReceive = "malformed SDP receive declaration";

constexpr std::string_view kInvalidPacketTime = "invalid packet time";
constexpr std::string_view kPacketTimePositive = "packet time must be finite and positive";

constexpr std::string_view kMultipleConnections = "multiple connection addresses unsupported";
constexpr std::string_view kOneIpv4Connection = "only one IPv4 connection address is supported";
constexpr std::string_view kInvalidConnection = "invalid IPv4 connection";
constexpr std::string_view kInvalidTtl =
    "invalid multicast TTL or unsupported multiple connection addresses";

constexpr std::string_view kOneMedia = "exactly one audio media section required";
constexpr std::string_view kSinglePayload = "only single-payload RTP/AVP audio supported";
constexpr std::string_view kInvalidPort = "invalid media port";
constexpr std::string_view kInvalidPayloadType = "invalid payload type";

constexpr std::string_view kOneFilter = "only one inclusive IPv4 source filter supported";
constexpr std::string_view kFilterDestination = "invalid source-filter destination";
constexpr std::string_view kFilterSource = "invalid source-filter source";

constexpr std::string_view kMultipleRtpmap = "multiple RTP profiles unsupported";
constexpr std::string_view kInvalidRtpmap =
    "invalid rtpmap; an explicit channel count is required for capacity accounting; use manual "
    "endpoint analysis with an operator-supplied count";
constexpr std::string_view kMissingChannelPart =
    "missing or malformed explicit SDP channel count; use manual endpoint analysis with an "
    "operator-supplied count for capacity accounting";
constexpr std::string_view kInvalidChannelCount =
    "invalid SDP channel count; use manual endpoint analysis with an explicit count for capacity "
    "accounting";
constexpr std::string_view kChannelCountRange =
    "SDP channel count must be explicit and in 1..256 for capacity accounting";
constexpr std::string_view kInvalidEncoding = "invalid or oversized RTP encoding token";
constexpr std::string_view kInvalidClockRate = "invalid RTP clock rate";
constexpr std::string_view kClockRatePositive = "RTP clock rate must be positive";
constexpr std::string_view kInvalidRtpmapPt = "invalid rtpmap PT";

constexpr std::string_view kMissingRtpmap =
    "missing explicit rtpmap/channel count; use manual endpoint analysis with an operator-supplied "
    "count for capacity accounting";
constexpr std::string_view kMissingConnection = "missing connection address";
constexpr std::string_view kFilterMismatch = "source-filter destination mismatch";
constexpr std::string_view kPayloadMismatch =
    "rtpmap payload type does not match the single media payload";

constexpr std::string_view kInvalidFmtp = "invalid format parameters";
constexpr std::string_view kInvalidFmtpPt = "invalid format parameter payload type";
constexpr std::string_view kFmtpOtherPayload =
    "format parameters must describe the single media payload";
constexpr std::string_view kChannelOrder =
    "channel order declaration must be unique and 1..256 bytes without controls";

// Reasons of the decoder profile, with their findings.
constexpr std::string_view kReasonEncoding = "encoding is outside the PCM decoder profile";
constexpr std::string_view kReasonClockRate = "clock rate is outside the PCM decoder profile";
constexpr std::string_view kReasonChannels = "channel count is outside the PCM decoder profile";
constexpr std::string_view kReasonPacketTime = "packet time is outside the PCM decoder profile";
constexpr std::string_view kReasonPacketTimeMissing = "packet time is undeclared";
constexpr std::string_view kReasonPayloadType = "payload type is outside the PCM decoder profile";
constexpr std::string_view kReasonMaxPacketTime = "packet time contradicts maximum packet time";
constexpr std::string_view kReasonFmtp = "format parameters are not implemented by the PCM decoder";

constexpr std::string_view kFindingEncoding =
    "The declared encoding is not decoded by this build; RTP transport can still be observed.";
constexpr std::string_view kFindingClockRateExtended =
    "PCM supports declared 44100/48000/96000 Hz; AM824 remains 48000 Hz only. This is a decoder "
    "limit, not a compliance verdict.";
constexpr std::string_view kFindingClockRate48k =
    "The PCM decoder supports only a declared 48000 Hz RTP clock; this is a decoder limit, not a "
    "compliance verdict.";
constexpr std::string_view kFindingChannelsAm824 =
    "The AM824 decoder supports an even channel count in 2 through 64; all declared channels "
    "still count toward capacity.";
constexpr std::string_view kFindingChannelsPcm =
    "The PCM decoder supports 1 through 64 channels; all declared channels still count toward "
    "capacity.";
constexpr std::string_view kFindingPacketTimeAm824 =
    "The AM824 decoder supports the 48 kHz packet-time labels 1/0.12/0.08 ms (48/6/4 frames), "
    "complete AES3 pairs and at most 1440 wire payload bytes; other combinations are "
    "transport-only.";
constexpr std::string_view kFindingPacketTimeExtended =
    "PCM fixed frames: 44100/48000 Hz 6/12/24/48/64; 96000 Hz 8/12/24/48/96, within 1440 payload "
    "bytes except legacy 48000 Hz/64 frames with up to 8 channels. Rounded 1 ms at 44100 Hz is "
    "not supported.";
constexpr std::string_view kFindingPacketTimePcm =
    "The PCM decoder supports 6/12/24/48 frames within 1440 payload bytes, or legacy 64 frames "
    "with up to 8 channels, at 48 kHz; other combinations are transport-only.";
constexpr std::string_view kFindingPacketTimeMissing =
    "No packet time is declared; fixed PCM packetization cannot be assumed.";
constexpr std::string_view kFindingPayloadType =
    "The PCM decoder accepts dynamic payload types 96..127; the declared static-range payload is "
    "observed without decoding.";
constexpr std::string_view kFindingMaxPacketTime =
    "The SDP packet time exceeds its own declared maximum packet time; this is a declaration "
    "inconsistency.";
constexpr std::string_view kFindingFmtp =
    "Unrecognized codec format parameters are retained in the original SDP; decoding is disabled "
    "rather than assuming their effect.";

constexpr std::string_view kFindingReferenceDeclared =
    "The reference-clock declaration is retained, but its PTP domain, grandmaster and lock are not "
    "verified by RTP observation.";
constexpr std::string_view kFindingReferenceMissing =
    "No reference clock is declared; clock identity, PTP domain and lock cannot be inferred.";
constexpr std::string_view kFindingMediaClockDeclared =
    "The media-clock declaration is retained; synchronization to that clock is not measured.";
constexpr std::string_view kFindingMediaClockMissing =
    "No media-clock relationship is declared; synchronization cannot be inferred.";
constexpr std::string_view kFindingChannelOrderDeclared =
    "The channel-order declaration is retained as metadata; its semantics and payload channel "
    "layout are not verified.";
constexpr std::string_view kFindingChannelOrderMissing =
    "No channel order is declared; payload channel labels and arrangement are unknown.";
constexpr std::string_view kFindingScope =
    "Analysis reports bounded SDP declarations and RTP transport observations. It does not "
    "certify AES67, ST 2110 or PTP compliance.";

// ---------------------------------------------------------------------------------------
// Limits and fixed values

constexpr std::uint64_t kMaxChannels = 256;
constexpr std::size_t kMaxEncodingBytes = 64;
constexpr std::size_t kMaxChannelOrderBytes = 256;
constexpr std::size_t kMaxPayloadBytes = 1440;
constexpr std::uint32_t kFallbackFrames = 48;
constexpr std::uint32_t kPlaceholderRate = 48000;

constexpr std::array<std::string_view, 7> kKeyAttributes{
    "setup", "crypto", "tls-id", "ice-pwd", "key-mgmt", "ice-ufrag", "fingerprint"};
constexpr std::array<std::string_view, 8> kReceiveAttributes{
    "maxptime", "mediaclk", "ts-refclk", "source-filter", "fmtp", "ssrc", "ptime", "rtpmap"};
// Prefixes whose lines both legs of a DUP pair must carry alike.
constexpr std::array<std::string_view, 4> kLegAgreementPrefixes{
    "a=ts-refclk:", "a=mediaclk:", "a=fmtp:", "a=ssrc:"};

struct Inputs {
  std::string_view source_id;
  std::string_view label;
  std::string_view sdp;
  std::uint32_t ssrc;
  std::string_view media_interface;
  bool accept_am824;
  bool extended_rates;
};

using Result = std::expected<SourceConfig, std::string>;

using common::text_failure;

// ---------------------------------------------------------------------------------------
// Text

// Size, characters and line endings, before any other work. A text that is not well-formed
// UTF-8 holds no characters that could be accepted, so it fails like a control character.
std::expected<void, std::string> check_input_gate(std::string_view sdp) {
  if (sdp.size() > kMaxSourceSdpBytes) return text_failure(kInvalidSdp);
  for (std::size_t i = 0; i < sdp.size();) {
    const auto [c, len] = decode_utf8_char(sdp.substr(i));
    if (len == 0) return text_failure(kInvalidSdp);
    const bool allowed_control = c == '\t' || c == '\n' || c == '\r';
    if (!allowed_control && (c < 32 || (c >= 127 && c <= 159))) return text_failure(kInvalidSdp);
    i += len;
  }
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    if (sdp[i] == '\r' && (i + 1 == sdp.size() || sdp[i + 1] != '\n'))
      return text_failure(kCarriageReturn);
  }
  return {};
}

// The trimmed lines of a text that passed the gate, empty ones skipped.
std::vector<std::string_view> content_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_trimmed_lines(sdp))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The attribute name of an "a=" line: up to the first ":" or the end, trimmed.
std::string_view attribute_name(std::string_view line) {
  std::string_view rest = line.substr(2);
  return trim_white_space(rest.substr(0, rest.find(':')));
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// A decimal floating-point number: an optional sign, digits with an optional fraction and
// exponent, or the words inf, infinity and nan (which then fail the finite rule).
std::optional<double> parse_packet_time(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && ptr == end) return value;
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

bool is_multicast(Ipv4Address a) {
  return a.octets[0] >= 224 && a.octets[0] <= 239;
}

// ---------------------------------------------------------------------------------------
// What the lines of one media section declare

struct Rtpmap {
  std::uint8_t payload_type = 0;
  std::string_view encoding;
  std::uint32_t clock_rate = 0;
  std::uint64_t channels = 0;
};

struct SourceFilter {
  Ipv4Address destination;
  Ipv4Address source;
};

struct MediaLine {
  std::uint16_t port = 0;
  std::uint8_t payload_type = 0;
};

struct SectionDescription {
  std::optional<Ipv4Address> connection;
  std::optional<MediaLine> media;
  std::optional<Rtpmap> rtpmap;
  std::optional<double> packet_time;
  std::optional<double> max_packet_time;
  std::optional<std::string_view> format_parameters;
  std::optional<SourceFilter> source_filter;
};

std::expected<double, std::string> read_packet_time(std::string_view value) {
  const auto v = parse_packet_time(value);
  if (!v) return text_failure(kInvalidPacketTime);
  if (!std::isfinite(*v) || !(*v > 0.0)) return text_failure(kPacketTimePositive);
  return *v;
}

std::expected<void, std::string> read_connection(std::string_view value, SectionDescription& d) {
  if (d.connection) return text_failure(kMultipleConnections);
  const auto tokens = split_white_space(value);
  if (tokens.size() != 3 || tokens[0] != "IN" || tokens[1] != "IP4")
    return text_failure(kOneIpv4Connection);
  const auto parts = split_at(tokens[2], '/');
  const auto address = parse_ipv4_address(parts[0]);
  if (!address) return text_failure(kInvalidConnection);
  if (parts.size() > 3) return text_failure(kInvalidTtl);
  if (parts.size() >= 2) {
    if (!is_multicast(*address) || !parse_sdp_decimal(parts[1], 255))
      return text_failure(kInvalidTtl);
    if (parts.size() == 3 && parse_sdp_decimal(parts[2], 0xFFFF'FFFFu) != 1u)
      return text_failure(kInvalidTtl);
  }
  d.connection = *address;
  return {};
}

std::expected<void, std::string> read_media(std::string_view value, SectionDescription& d) {
  if (d.media) return text_failure(kOneMedia);
  const auto tokens = split_white_space(value);
  if (tokens.size() != 4 || tokens[0] != "audio" || tokens[2] != "RTP/AVP")
    return text_failure(kSinglePayload);
  const auto port = parse_sdp_decimal(tokens[1], 0xFFFF);
  if (!port) return text_failure(kInvalidPort);
  const auto pt = parse_sdp_decimal(tokens[3], 0xFF);
  if (!pt) return text_failure(kInvalidPayloadType);
  d.media = MediaLine{static_cast<std::uint16_t>(*port), static_cast<std::uint8_t>(*pt)};
  return {};
}

std::expected<void, std::string> read_source_filter(std::string_view value, SectionDescription& d) {
  const auto tokens = split_white_space(value);
  if (tokens.size() != 5 || tokens[0] != "incl" || tokens[1] != "IN" || tokens[2] != "IP4" ||
      d.source_filter)
    return text_failure(kOneFilter);
  const auto destination = parse_ipv4_address(tokens[3]);
  if (!destination) return text_failure(kFilterDestination);
  const auto source = parse_ipv4_address(tokens[4]);
  if (!source) return text_failure(kFilterSource);
  d.source_filter = SourceFilter{*destination, *source};
  return {};
}

std::expected<void, std::string> read_rtpmap(std::string_view value, SectionDescription& d) {
  if (d.rtpmap) return text_failure(kMultipleRtpmap);
  const auto tokens = split_white_space(value);
  if (tokens.size() != 2) return text_failure(kInvalidRtpmap);
  const auto parts = split_at(tokens[1], '/');
  if (parts.size() != 3) return text_failure(kMissingChannelPart);
  const auto channels = parse_sdp_decimal(parts[2], UINT64_MAX);
  if (!channels) return text_failure(kInvalidChannelCount);
  if (*channels < 1 || *channels > kMaxChannels) return text_failure(kChannelCountRange);
  const std::string_view encoding = parts[0];
  if (!is_token_text(encoding, kMaxEncodingBytes)) return text_failure(kInvalidEncoding);
  const auto rate = parse_sdp_decimal(parts[1], 0xFFFF'FFFFu);
  if (!rate) return text_failure(kInvalidClockRate);
  if (*rate == 0) return text_failure(kClockRatePositive);
  const auto pt = parse_sdp_decimal(tokens[0], 0xFF);
  if (!pt) return text_failure(kInvalidRtpmapPt);
  d.rtpmap = Rtpmap{static_cast<std::uint8_t>(*pt), encoding, static_cast<std::uint32_t>(*rate),
                    *channels};
  return {};
}

std::expected<void, std::string> read_line(std::string_view line, const Inputs& in,
                                           SectionDescription& d) {
  // Lines are not empty and the text is well-formed UTF-8: the first character has a length.
  const std::size_t first_len = decode_utf8_char(line).len;
  if (line.size() <= first_len || line[first_len] != '=') return text_failure(kMalformedLine);
  const bool attribute = line.starts_with("a=");
  if (attribute) {
    const std::string_view name = attribute_name(line);
    for (std::string_view key : kKeyAttributes)
      if (equals_ignoring_ascii_case(name, key)) return text_failure(kEncrypted);
  }
  if (line.starts_with("k=")) return text_failure(kEncrypted);
  if (line.starts_with("c=")) return read_connection(line.substr(2), d);
  if (line.starts_with("m=")) return read_media(line.substr(2), d);
  if (!attribute) return {};

  if (line.starts_with("a=ptime:")) {
    const auto v = read_packet_time(line.substr(8));
    if (!v) return std::unexpected(v.error());
    if (d.packet_time) return text_failure(kDuplicatePacketTime);
    d.packet_time = *v;
    return {};
  }
  if (line.starts_with("a=maxptime:")) {
    const auto v = read_packet_time(line.substr(11));
    if (!v) return std::unexpected(v.error());
    if (d.max_packet_time) return text_failure(kDuplicateMaxPacketTime);
    d.max_packet_time = *v;
    return {};
  }
  if (line.starts_with("a=fmtp:")) {
    if (d.format_parameters) return text_failure(kMultipleFmtp);
    d.format_parameters = line.substr(7);
    return {};
  }
  if (line.starts_with("a=ssrc:")) {
    const auto tokens = split_white_space(line.substr(7));
    const auto ssrc = tokens.empty() ? std::nullopt : parse_sdp_decimal(tokens[0], 0xFFFF'FFFFu);
    if (!ssrc) return text_failure(kInvalidSsrc);
    if (*ssrc != in.ssrc) return text_failure(kSsrcContradicts);
    return {};
  }
  if (line.starts_with("a=ssrc-group:")) return text_failure(kSsrcGroup);
  if (line.starts_with("a=source-filter:")) return read_source_filter(line.substr(16), d);
  if (line.starts_with("a=rtpmap:")) return read_rtpmap(line.substr(9), d);
  // Read by the clock declarations parser.
  if (line.starts_with("a=ts-refclk:") || line.starts_with("a=mediaclk:")) return {};
  const std::string_view name = attribute_name(line);
  for (std::string_view receive : kReceiveAttributes)
    if (name == receive) return text_failure(kMalformedReceive);
  return {};
}

// ---------------------------------------------------------------------------------------
// The decoder profile

enum class Encoding : std::uint8_t { Am824, L24, L16, Other };

struct Profile {
  std::vector<std::string_view> reasons;
  std::vector<AnalysisFinding> findings;

  void add(std::string_view reason, std::string_view code, FindingStatus status,
           std::string_view message) {
    reasons.push_back(reason);
    findings.push_back(AnalysisFinding{std::string(code), status, std::string(message)});
  }
};

bool packetization_supported(Encoding encoding, bool extended_rates, std::uint32_t rate,
                             std::uint64_t channels, std::uint32_t frames) {
  if (encoding == Encoding::Am824) {
    return channels % 2 == 0 && channels >= 2 && channels <= 64 &&
           (frames == 4 || frames == 6 || frames == 48) &&
           static_cast<std::uint64_t>(frames) * channels * 4 <= kMaxPayloadBytes;
  }
  if (channels < 1 || channels > 64) return false;
  const std::uint64_t width = encoding == Encoding::L24 ? 3 : 2;
  const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * channels * width;
  if (!extended_rates) {
    if (frames == 64) return channels <= 8;
    const bool fixed = frames == 6 || frames == 12 || frames == 24 || frames == 48;
    return fixed && bytes <= kMaxPayloadBytes;
  }
  if (rate == 44100 || rate == 48000) {
    if (frames != 6 && frames != 12 && frames != 24 && frames != 48 && frames != 64) return false;
  } else if (rate == 96000) {
    if (frames != 8 && frames != 12 && frames != 24 && frames != 48 && frames != 96) return false;
  } else {
    return false;
  }
  if (rate == 48000 && frames == 64) return channels <= 8;
  return bytes <= kMaxPayloadBytes;
}

// The frames per packet a declaration keeps: the derived count when it is a fixed value of
// its kind of stream, else the canonical 48.
std::uint32_t declared_frames(std::optional<std::uint32_t> frames, bool analysis, Encoding encoding,
                              std::uint32_t rate) {
  if (!frames) return kFallbackFrames;
  const std::uint32_t f = *frames;
  auto one_of = [f](std::initializer_list<std::uint32_t> values) {
    for (std::uint32_t v : values)
      if (v == f) return true;
    return false;
  };
  bool fixed = false;
  if (analysis)
    fixed = one_of({6, 12, 24, 48, 64});
  else if (encoding == Encoding::Am824)
    fixed = one_of({4, 6, 48});
  else if (rate == 44100 || rate == 48000)
    fixed = one_of({6, 12, 24, 48, 64});
  else if (rate == 96000)
    fixed = one_of({8, 12, 24, 48, 96});
  return fixed ? f : kFallbackFrames;
}

// What "a=fmtp:" declares besides the payload type.
struct FormatParameters {
  std::optional<std::string_view> channel_order;
  bool other_parameters = false;
};

std::expected<FormatParameters, std::string> read_format_parameters(std::string_view text,
                                                                    std::uint8_t rtpmap_pt) {
  const std::size_t gap = find_white_space(text);
  if (gap == std::string_view::npos) return text_failure(kInvalidFmtp);
  const auto pt = parse_sdp_decimal(text.substr(0, gap), 0xFF);
  if (!pt) return text_failure(kInvalidFmtpPt);
  const std::string_view rest = trim_white_space(text.substr(gap));
  if (rest.empty() || *pt != rtpmap_pt) return text_failure(kFmtpOtherPayload);
  FormatParameters result;
  for (std::string_view parameter : split_at(rest, ';')) {
    parameter = trim_white_space(parameter);
    if (parameter.empty()) continue;
    if (parameter.starts_with("channel-order=")) {
      const std::string_view order = parameter.substr(14);
      if (result.channel_order || order.empty() || order.size() > kMaxChannelOrderBytes ||
          common::has_control_chars(order))
        return text_failure(kChannelOrder);
      result.channel_order = order;
    } else {
      result.other_parameters = true;
    }
  }
  return result;
}

// The declared clock of one kind for the closing findings: whether any of the three scopes
// (the expected source in the first media section, that section, the session) holds one, and
// the text of the first scope holding any when it holds exactly one.
struct DeclaredClock {
  bool declared = false;
  std::optional<std::string> value;
};

DeclaredClock declared_clock(const clock_metadata::Metadata& metadata, std::uint32_t ssrc,
                             bool reference) {
  std::vector<const clock_metadata::Level*> scopes;
  if (!metadata.media.empty()) {
    const auto& first = metadata.media.front();
    if (auto it = first.sources.find(ssrc); it != first.sources.end())
      scopes.push_back(&it->second);
    scopes.push_back(&first.clocks);
  }
  scopes.push_back(&metadata.session);
  for (const auto* level : scopes) {
    const auto& list = reference ? level->reference_clocks : level->media_clocks;
    if (list.empty()) continue;
    DeclaredClock result{true, std::nullopt};
    if (list.size() == 1) result.value = list.front();
    return result;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The single-section path

Result parse_single_section(std::string_view text, const Inputs& in) {
  const std::vector<std::string_view> lines = content_lines(text);
  for (std::string_view line : lines)
    if (line.starts_with("a=group:")) return text_failure(kGroupNeedsDup);
  auto clocks = clock_reference::parse_sdp_clock_declarations(text);
  if (!clocks) return std::unexpected(std::move(clocks.error()));

  SectionDescription d;
  for (std::string_view line : lines) {
    if (auto r = read_line(line, in, d); !r) return std::unexpected(std::move(r.error()));
  }

  if (!d.media) return text_failure(kMissingMedia);
  if (!d.rtpmap) return text_failure(kMissingRtpmap);
  if (!d.connection) return text_failure(kMissingConnection);
  if (d.source_filter && !(d.source_filter->destination == *d.connection))
    return text_failure(kFilterMismatch);
  if (d.rtpmap->payload_type != d.media->payload_type) return text_failure(kPayloadMismatch);

  const Rtpmap& map = *d.rtpmap;
  Encoding encoding = Encoding::Other;
  if (map.encoding == "AM824" && in.accept_am824)
    encoding = Encoding::Am824;
  else if (map.encoding == "L24")
    encoding = Encoding::L24;
  else if (map.encoding == "L16")
    encoding = Encoding::L16;
  const bool am824 = encoding == Encoding::Am824;

  Profile profile;
  if (encoding == Encoding::Other)
    profile.add(kReasonEncoding, "unsupported_encoding", FindingStatus::Unsupported,
                kFindingEncoding);

  const bool rate_supported =
      in.extended_rates && !am824
          ? (map.clock_rate == 44100 || map.clock_rate == 48000 || map.clock_rate == 96000)
          : map.clock_rate == 48000;
  if (!rate_supported)
    profile.add(kReasonClockRate, "unsupported_clock_rate", FindingStatus::Unsupported,
                in.extended_rates ? kFindingClockRateExtended : kFindingClockRate48k);

  const bool channels_supported = map.channels >= 1 && map.channels <= 64 &&
                                  (!am824 || (map.channels % 2 == 0 && map.channels >= 2));
  if (!channels_supported)
    profile.add(kReasonChannels, "unsupported_channel_count", FindingStatus::Unsupported,
                am824 ? kFindingChannelsAm824 : kFindingChannelsPcm);

  std::optional<std::uint32_t> frames;
  if (d.packet_time) {
    frames = model::sdp_frames_for_packet_time(map.encoding, in.accept_am824, map.clock_rate,
                                               *d.packet_time);
    if (!frames || !packetization_supported(encoding, in.extended_rates, map.clock_rate,
                                            map.channels, *frames)) {
      std::string_view message = kFindingPacketTimePcm;
      if (am824)
        message = kFindingPacketTimeAm824;
      else if (in.extended_rates && map.clock_rate != 48000)
        message = kFindingPacketTimeExtended;
      profile.add(kReasonPacketTime, "unsupported_packet_time", FindingStatus::Unsupported,
                  message);
    }
  } else {
    profile.add(kReasonPacketTimeMissing, "packet_time_unknown", FindingStatus::Unknown,
                kFindingPacketTimeMissing);
  }

  if (map.payload_type < 96)
    profile.add(kReasonPayloadType, "unsupported_payload_type", FindingStatus::Unsupported,
                kFindingPayloadType);

  if (d.packet_time && d.max_packet_time && *d.packet_time > *d.max_packet_time)
    profile.add(kReasonMaxPacketTime, "packet_time_exceeds_maximum", FindingStatus::Violation,
                kFindingMaxPacketTime);

  FormatParameters parameters;
  if (d.format_parameters) {
    auto p = read_format_parameters(*d.format_parameters, map.payload_type);
    if (!p) return std::unexpected(std::move(p.error()));
    parameters = *p;
    if (parameters.other_parameters)
      profile.add(kReasonFmtp, "unsupported_format_parameters", FindingStatus::Unsupported,
                  kFindingFmtp);
  }

  std::optional<AnalysisConfig> analysis;
  if (!profile.reasons.empty()) {
    const DeclaredClock reference = declared_clock(*clocks, in.ssrc, true);
    const DeclaredClock media = declared_clock(*clocks, in.ssrc, false);
    auto info_or_unknown = [&](bool declared, std::string_view code, std::string_view present,
                               std::string_view absent) {
      profile.findings.push_back(AnalysisFinding{
          std::string(code), declared ? FindingStatus::Info : FindingStatus::Unknown,
          std::string(declared ? present : absent)});
    };
    info_or_unknown(reference.declared, "clock_reference_unverified", kFindingReferenceDeclared,
                    kFindingReferenceMissing);
    info_or_unknown(media.declared, "media_clock_unverified", kFindingMediaClockDeclared,
                    kFindingMediaClockMissing);
    info_or_unknown(parameters.channel_order.has_value(), "channel_order_unverified",
                    kFindingChannelOrderDeclared, kFindingChannelOrderMissing);
    profile.findings.push_back(
        AnalysisFinding{"analysis_scope", FindingStatus::Info, std::string(kFindingScope)});

    AnalysisConfig a;
    a.encoding = std::string(map.encoding);
    a.clock_rate = map.clock_rate;
    a.packet_time_ms = d.packet_time;
    for (std::size_t i = 0; i < profile.reasons.size(); ++i) {
      if (i > 0) a.reason.append("; ");
      a.reason.append(profile.reasons[i]);
    }
    a.findings = std::move(profile.findings);
    a.reference_clock = reference.value;
    a.media_clock = media.value;
    if (parameters.channel_order) a.channel_order = std::string(*parameters.channel_order);
    a.metadata_source = MetadataSource::Sdp;
    analysis = std::move(a);
  }

  SourceConfig s;
  s.source_id = std::string(in.source_id);
  s.label = std::string(in.label);
  s.channels = map.channels;
  s.format = encoding == Encoding::L24 || am824 ? PcmFormat::L24 : PcmFormat::L16;
  if (am824) s.input_encoding = InputEncoding::Am824;
  s.sample_rate = analysis ? kPlaceholderRate : map.clock_rate;
  s.samples_per_packet = declared_frames(frames, analysis.has_value(), encoding, map.clock_rate);
  s.advertised_packet_time_ms = d.packet_time;
  s.enabled = true;
  s.address = *d.connection;
  s.port = d.media->port;
  s.payload_type = map.payload_type;
  s.ssrc = in.ssrc;
  s.ssrc_auto = false;
  s.ssrc_epoch = 0;
  if (d.source_filter) s.source_ip = d.source_filter->source;
  s.media_interface = std::string(in.media_interface);
  s.original_sdp = std::string(text);
  s.clock_declarations = std::move(*clocks);
  s.analysis = std::move(analysis);

  if (auto r = model::validate_source_config(s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

// ---------------------------------------------------------------------------------------
// The DUP path: two media sections grouped as a redundant pair

struct MediaSection {
  std::vector<std::string_view> lines;  // the "m=" line first
};

std::vector<std::string_view> lines_with_prefix(const std::vector<std::string_view>& lines,
                                                std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The session lines followed by the section's lines; a section with its own connection line
// replaces the session's.
std::vector<std::string_view> leg_lines(const std::vector<std::string_view>& session,
                                        const MediaSection& section) {
  bool own_connection = false;
  for (std::string_view line : section.lines)
    if (line.starts_with("c=")) own_connection = true;
  std::vector<std::string_view> out;
  for (std::string_view line : session)
    if (!(own_connection && line.starts_with("c="))) out.push_back(line);
  out.insert(out.end(), section.lines.begin(), section.lines.end());
  return out;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool same_audio_identity(const SourceConfig& a, const SourceConfig& b) {
  return !a.analysis && !b.analysis && a.channels == b.channels && a.format == b.format &&
         a.input_encoding == b.input_encoding && a.payload_type == b.payload_type &&
         a.samples_per_packet == b.samples_per_packet && a.sample_rate == b.sample_rate &&
         a.advertised_packet_time_ms == b.advertised_packet_time_ms;
}

Result parse_dup_pair(const std::vector<std::string_view>& lines, const Inputs& in) {
  std::vector<std::string_view> session;
  std::vector<MediaSection> sections;
  std::optional<std::string_view> group;
  for (std::string_view line : lines) {
    if (line.starts_with("m=")) {
      sections.push_back(MediaSection{{line}});
      continue;
    }
    if (line.starts_with("a=group:")) {
      if (!sections.empty() || group) return text_failure(kOneGroup);
      group = line.substr(8);
      continue;
    }
    if (sections.empty())
      session.push_back(line);
    else
      sections.back().lines.push_back(line);
  }
  if (!group) return text_failure(kNeedsGrouping);

  const auto tokens = split_white_space(*group);
  if (tokens.size() != 3 || tokens[0] != "DUP" || tokens[1] == tokens[2] || sections.size() != 2)
    return text_failure(kTwoMids);

  // Leg A is looked up and parsed completely before leg B, so its errors come first.
  std::array<SourceConfig, 2> legs;
  std::array<std::vector<std::string_view>, 2> leg_texts;
  for (std::size_t leg = 0; leg < 2; ++leg) {
    const std::string mid_line = "a=mid:" + std::string(tokens[leg + 1]);
    const MediaSection* found = nullptr;
    for (const MediaSection& section : sections) {
      for (std::string_view line : section.lines) {
        if (line == mid_line) {
          found = &section;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return text_failure(kMidNotFound);
    if (lines_with_prefix(found->lines, "a=mid:").size() > 1) return text_failure(kDuplicateMid);
    leg_texts[leg] = leg_lines(session, *found);
    auto parsed = parse_single_section(join_lines(leg_texts[leg]), in);
    if (!parsed) return parsed;
    legs[leg] = std::move(*parsed);
  }

  if (!same_audio_identity(legs[0], legs[1])) return text_failure(kLegsDiffer);
  for (std::string_view prefix : kLegAgreementPrefixes) {
    if (lines_with_prefix(leg_texts[0], prefix) != lines_with_prefix(leg_texts[1], prefix))
      return text_failure(kLegDeclarationsDisagree);
  }

  auto clocks = clock_reference::parse_sdp_clock_declarations(in.sdp);
  if (!clocks) return std::unexpected(std::move(clocks.error()));
  SourceConfig result = std::move(legs[0]);
  result.leg_b = TransportLeg{legs[1].address, legs[1].port, std::string(in.media_interface),
                              legs[1].source_ip};
  result.original_sdp = std::string(in.sdp);
  result.clock_declarations = std::move(*clocks);
  return result;
}

}  // namespace

std::expected<SourceConfig, std::string> parse_source_sdp(std::string_view source_id,
                                                          std::string_view label,
                                                          std::string_view sdp, std::uint32_t ssrc,
                                                          std::string_view media_interface,
                                                          bool accept_am824, bool extended_rates) {
  if (auto r = check_input_gate(sdp); !r) return std::unexpected(std::move(r.error()));
  const Inputs in{source_id, label, sdp, ssrc, media_interface, accept_am824, extended_rates};
  const std::vector<std::string_view> lines = content_lines(sdp);
  std::size_t media_lines = 0;
  for (std::string_view line : lines)
    if (line.starts_with("m=")) ++media_lines;
  if (media_lines > 1) return parse_dup_pair(lines, in);
  return parse_single_section(sdp, in);
}

std::expected<SourceConfig, std::string> parse_source_sdp_default(
    std::string_view source_id, std::string_view label, std::string_view sdp, std::uint32_t ssrc,
    std::string_view media_interface) {
  return parse_source_sdp(source_id, label, sdp, ssrc, media_interface, true, true);
}

}  // namespace config
