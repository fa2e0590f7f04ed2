// Direct-zero timing. The grandmaster is compared in one spelling (16 lower-case digits): the
// SDP writes it as eight "-"-separated octets, the daemon and routes with "." separators.
#include "model/direct_zero.hpp"

#include <charconv>

#include "clock_reference/declarations.hpp"

namespace model {
namespace {

constexpr std::string_view kPtpReferencePrefix = "ptp=IEEE1588-2008:";
constexpr std::string_view kDirectZeroMediaClock = "direct=0";
constexpr std::uint32_t kDirectZeroRate = 48000;
constexpr std::uint32_t kDirectZeroFrames = 48;
constexpr std::uint64_t kMaxDirectZeroPayloadBytes = 9204;

std::unexpected<std::string> direct_zero_refused() {
  return std::unexpected(std::string(kDirectZeroRefusal));
}

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every "." removed and lower-cased.
std::string route_grandmaster_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '.') out.push_back(lower_ascii(c));
  return out;
}

bool is_lower_hex_16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "00-1D-C1-FF-FE-12-34-56" as "001dc1fffe123456": eight groups of two hexadecimal digits.
std::optional<std::string> sdp_grandmaster_form(std::string_view text) {
  if (text.size() != 8 * 2 + 7) return std::nullopt;
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != '-') return std::nullopt;
    } else {
      if (!is_hex_char(text[i])) return std::nullopt;
      out.push_back(lower_ascii(text[i]));
    }
  }
  return out;
}

// An unsigned 8-bit number in canonical decimal form: printing it again gives the same text.
std::optional<std::uint8_t> canonical_domain(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

struct DeclaredPtpClock {
  std::string grandmaster;
  std::uint8_t domain = 0;
};

std::optional<DeclaredPtpClock> declared_ptp_clock(std::string_view reference) {
  if (!reference.starts_with(kPtpReferencePrefix)) return std::nullopt;
  const std::string_view rest = reference.substr(kPtpReferencePrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto grandmaster = sdp_grandmaster_form(rest.substr(0, colon));
  auto domain = canonical_domain(rest.substr(colon + 1));
  if (!grandmaster || !domain) return std::nullopt;
  return DeclaredPtpClock{std::move(*grandmaster), *domain};
}

std::optional<DirectZeroFormat> source_format(const config::SourceConfig& source) {
  if (source.input_encoding == config::InputEncoding::Am824) return DirectZeroFormat::Am824;
  return source.format == config::PcmFormat::L24 ? DirectZeroFormat::L24 : DirectZeroFormat::L16;
}

std::uint64_t format_bytes_per_sample(DirectZeroFormat format) {
  return static_cast<std::uint64_t>(format) + 2;
}

const clock_reference::ClockSlot& pick(const clock_reference::ClockAttributes& a, bool reference) {
  return reference ? a.reference_clock : a.media_clock;
}

}  // namespace

std::optional<std::string> clock_attribute(const clock_reference::ClockSummary& summary,
                                           std::uint32_t payload_type, bool reference) {
  using Kind = clock_reference::ClockSlot::Kind;
  if (!summary.media.empty()) {
    const clock_reference::MediaDescriptionClocks& media = summary.media.front();
    if (auto entry = media.payloads.find(payload_type); entry != media.payloads.end()) {
      const clock_reference::ClockSlot& slot = pick(entry->second, reference);
      if (slot.kind == Kind::Value) return slot.value;
      if (slot.kind == Kind::None) return std::nullopt;
    }
    const clock_reference::ClockSlot& slot = pick(media.attributes, reference);
    if (slot.kind == Kind::Value) return slot.value;
    if (slot.kind == Kind::None) return std::nullopt;
  }
  const clock_reference::ClockSlot& slot = pick(summary.session, reference);
  if (slot.kind == Kind::Value) return slot.value;
  return std::nullopt;
}

std::expected<DirectZeroSourceTiming, std::string> resolve_direct_zero_timing(
    const DirectZeroRouteContext& context) {
  if (!context.route_live || !context.route_live() || context.source == nullptr)
    return direct_zero_refused();
  const config::SourceConfig& source = *context.source;
  if (source.ssrc_auto || source.sample_rate != kDirectZeroRate || source.analysis || source.leg_b)
    return direct_zero_refused();

  // The declarations as the source's SDP (or analysis declaration) gives them now.
  config::SourceConfig current = source;
  clock_reference::refresh_clock_summary_cache(current);
  const config::ClockDeclarations declarations =
      current.clock_declarations.value_or(config::ClockDeclarations{});
  if (!clock_reference::validate_clock_declarations(declarations)) return direct_zero_refused();
  const clock_reference::ClockSummary summary = clock_reference::build_clock_summary(declarations);
  if (clock_attribute(summary, source.payload_type, false) != kDirectZeroMediaClock)
    return direct_zero_refused();
  const auto reference = clock_attribute(summary, source.payload_type, true);
  const auto declared = reference ? declared_ptp_clock(*reference) : std::nullopt;
  if (!declared || !context.expected_grandmaster ||
      route_grandmaster_form(*context.expected_grandmaster) != declared->grandmaster ||
      context.expected_domain != declared->domain)
    return direct_zero_refused();

  const DirectZeroFormat format = *source_format(source);
  std::uint64_t payload_bytes = 0;
  if (__builtin_mul_overflow(source.channels, source.samples_per_packet, &payload_bytes) ||
      __builtin_mul_overflow(payload_bytes, format_bytes_per_sample(format), &payload_bytes) ||
      payload_bytes < 1 || payload_bytes > kMaxDirectZeroPayloadBytes)
    return direct_zero_refused();

  return DirectZeroSourceTiming{.grandmaster = declared->grandmaster,
                                .domain = declared->domain,
                                .route_handle = context.route_handle,
                                .source_handle = context.source_handle,
                                .payload_bytes = static_cast<std::uint32_t>(payload_bytes),
                                .frames_per_packet = source.samples_per_packet,
                                .payload_type = source.payload_type};
}

std::expected<DirectZeroTimingSample, std::string> build_direct_zero_sample(
    const DirectZeroConnection& connection, const DirectZeroRoute& route) {
  const auto live = [&connection] { return connection.live && connection.live(); };
  if (!live() || connection.source == nullptr) return direct_zero_refused();
  const config::SourceConfig& source = *connection.source;
  if (route.source_digest != connection.source_digest || route.source_id != source.source_id ||
      !connection.grandmaster || source.analysis)
    return direct_zero_refused();
  if (source.channels >= 65536 || connection.frames_per_packet >= 65536)
    return direct_zero_refused();

  DirectZeroTimingSample sample;
  sample.source_id = source.source_id;
  sample.format_code = static_cast<std::uint8_t>(*source_format(source));
  sample.channels = static_cast<std::uint16_t>(source.channels);
  sample.sample_rate = source.sample_rate;
  sample.frames_per_packet = static_cast<std::uint16_t>(connection.frames_per_packet);
  sample.route_value = connection.route_value;
  sample.payload_type = static_cast<std::int8_t>(connection.payload_type);
  sample.grandmaster = route_grandmaster_form(*connection.grandmaster);
  sample.domain = connection.domain;

  if (auto checked = check_direct_zero_sample(sample, route); !checked)
    return std::unexpected(std::move(checked.error()));
  // The connection may have lapsed while the sample was being checked.
  if (!live()) return direct_zero_refused();
  return sample;
}

std::expected<void, std::string> check_direct_zero_sample(const DirectZeroTimingSample& sample,
                                                          const DirectZeroRoute& route) {
  if (!route.validation) return std::unexpected(route.validation.error());
  if (!route.clock_grandmaster || route.media_excludes_direct_zero || route.media_value == 0)
    return direct_zero_refused();
  const std::uint64_t payload_bytes =
      std::uint64_t{kDirectZeroFrames} * sample.channels * (std::uint64_t{sample.format_code} + 2);
  if (sample.profile != kDirectZeroProfile || sample.source_id != route.source_id ||
      sample.frames_per_packet != kDirectZeroFrames || sample.format_code != route.format_code ||
      sample.sample_rate != kDirectZeroRate || sample.payload_type < 0 || sample.channels < 1 ||
      payload_bytes > kMaxDirectZeroPayloadBytes)
    return direct_zero_refused();
  const std::string route_grandmaster = route_grandmaster_form(*route.clock_grandmaster);
  if (!is_lower_hex_16(sample.grandmaster) || route_grandmaster.size() != 16 ||
      sample.grandmaster != route_grandmaster || sample.domain != route.clock_domain)
    return direct_zero_refused();
  return {};
}

}  // namespace model
