// Source declarations: readers, the text and value writers, and the comparison. The text form
// is what stored documents and the native-source digest are taken over, so its bytes are fixed:
// members in declaration order, no white space, defaults left out exactly where the record
// says so, and reading it back gives a record equal under source_config_equals.
#include "config/source.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace config {

namespace {

constexpr std::string_view kIpv4Expected = "IPv4 address";
constexpr std::string_view kIpv4Syntax = "invalid IPv4 address syntax";

}  // namespace

// ---------------------------------------------------------------------------------------
// IPv4 addresses

std::optional<Ipv4Address> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4Address out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    // "01" would read as 1 elsewhere and as octal in some tools: refuse it.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out.octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string format_ipv4_address(Ipv4Address address) {
  std::string out;
  out.reserve(15);
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    char buffer[4];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, address.octets[i]);
    out.append(buffer, r.ptr);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Readers

std::expected<SourceConfig, common::JsonReadError> read_source_config(const common::JsonNode& n) {
  return common::read_json_node<SourceConfig>(n);
}

std::expected<std::optional<TransportLeg>, common::JsonReadError> read_transport_leg(
    const common::JsonNode& n) {
  return common::read_json_node<std::optional<TransportLeg>>(n);
}

std::expected<std::vector<Programme>, common::JsonReadError> read_source_programmes(
    const common::JsonNode& n) {
  return common::read_json_node<std::vector<Programme>>(n);
}

std::expected<std::optional<AnalysisConfig>, common::JsonReadError> read_analysis_config(
    const common::JsonNode& n) {
  return common::read_json_node<std::optional<AnalysisConfig>>(n);
}

std::expected<std::vector<AnalysisFinding>, common::JsonReadError> read_analysis_findings(
    const common::JsonNode& n) {
  return common::read_json_node<std::vector<AnalysisFinding>>(n);
}

// ---------------------------------------------------------------------------------------
// Writers

void write_transport_leg(common::JsonWriter& w, const TransportLeg& leg) {
  common::write_record(w, leg);  // all four members; source_ip null when none
}

void write_analysis_config(common::JsonWriter& w, const AnalysisConfig& analysis) {
  common::write_record(w, analysis);  // all nine members, null for the absent ones
}

namespace {

// How the last two members are written when absent: left out, or null.
enum class AbsentTail : std::uint8_t { Omitted, Null };

void write_source_members(common::JsonWriter& w, const SourceConfig& s, AbsentTail tail) {
  using common::JsonCodec;
  w.begin_object();
  w.key("source_id").string(s.source_id);
  w.key("label").string(s.label);
  w.key("channels").u64(s.channels);
  if (s.loudness_layout) w.key("loudness_layout").string(common::enum_word(*s.loudness_layout));
  if (!s.programmes.empty()) {
    w.key("programmes");
    JsonCodec<std::vector<Programme>>::write(w, s.programmes);
  }
  w.key("format").string(common::enum_word(s.format));
  if (s.input_encoding) w.key("input_encoding").string(common::enum_word(*s.input_encoding));
  w.key("samples_per_packet").u64(s.samples_per_packet);
  w.key("sample_rate").u64(s.sample_rate);
  if (s.advertised_packet_time_ms)
    w.key("advertised_packet_time_ms").f64(*s.advertised_packet_time_ms);
  w.key("enabled").boolean(s.enabled);
  w.key("address").string(format_ipv4_address(s.address));
  w.key("port").u64(s.port);
  w.key("payload_type").u64(s.payload_type);
  w.key("ssrc").u64(s.ssrc);
  if (s.ssrc_auto) w.key("ssrc_auto").boolean(true);
  if (s.ssrc_epoch != 0) w.key("ssrc_epoch").u64(s.ssrc_epoch);
  w.key("source_ip");
  JsonCodec<std::optional<Ipv4Address>>::write(w, s.source_ip);
  w.key("media_interface").string(s.media_interface);
  if (s.leg_b) config::write_leg_b_text(w, *s.leg_b);
  if (s.original_sdp) w.key("original_sdp").string(*s.original_sdp);
  if (s.clock_declarations) {
    w.key("clock_declarations");
    JsonCodec<ClockDeclarations>::write(w, *s.clock_declarations);
  } else if (tail == AbsentTail::Null) {
    w.key("clock_declarations").null();
  }
  if (s.analysis)
    config::write_analysis_text(w, *s.analysis);
  else if (tail == AbsentTail::Null)
    w.key("analysis").null();
  w.end_object();
}

}  // namespace

void write_source_config(common::JsonWriter& w, const SourceConfig& s) {
  write_source_members(w, s, AbsentTail::Omitted);
}

void write_source_definition(common::JsonWriter& w, const SourceConfig& s) {
  write_source_members(w, s, AbsentTail::Null);
}

std::string source_config_text(const SourceConfig& source) {
  return common::write_json_text(source);
}

// ---------------------------------------------------------------------------------------
// Comparison

bool transport_leg_equals(const TransportLeg& a, const TransportLeg& b) {
  return a.port == b.port && a.address == b.address && a.media_interface == b.media_interface &&
         a.source_ip == b.source_ip;
}

bool programmes_equal(std::span<const Programme> a, std::span<const Programme> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Programme& x = a[i];
    const Programme& y = b[i];
    if (x.programme_id != y.programme_id || x.label != y.label || x.layout != y.layout ||
        !std::equal(x.channels.begin(), x.channels.end(), y.channels.begin(), y.channels.end()))
      return false;
  }
  return true;
}

bool findings_equal(std::span<const AnalysisFinding> a, std::span<const AnalysisFinding> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].status != b[i].status || a[i].message != b[i].message)
      return false;
  }
  return true;
}

bool analysis_config_equals(const AnalysisConfig& a, const AnalysisConfig& b) {
  // optional<double> compares its values with ==, so 0.0 equals -0.0.
  return a.encoding == b.encoding && a.clock_rate == b.clock_rate &&
         a.packet_time_ms == b.packet_time_ms && a.reason == b.reason &&
         findings_equal(a.findings, b.findings) && a.reference_clock == b.reference_clock &&
         a.media_clock == b.media_clock && a.channel_order == b.channel_order &&
         a.metadata_source == b.metadata_source;
}

bool source_config_equals(const SourceConfig& a, const SourceConfig& b) {
  // Cheap scalar members first; every one of the 23 members takes part.
  if (a.samples_per_packet != b.samples_per_packet || a.sample_rate != b.sample_rate ||
      a.enabled != b.enabled || a.port != b.port || a.payload_type != b.payload_type ||
      a.ssrc != b.ssrc || a.ssrc_auto != b.ssrc_auto || a.ssrc_epoch != b.ssrc_epoch)
    return false;
  if (a.source_id != b.source_id || a.label != b.label || a.channels != b.channels ||
      a.loudness_layout != b.loudness_layout)
    return false;
  if (!programmes_equal(a.programmes, b.programmes)) return false;
  if (a.format != b.format || a.input_encoding != b.input_encoding ||
      a.advertised_packet_time_ms != b.advertised_packet_time_ms || a.address != b.address ||
      a.source_ip != b.source_ip || a.media_interface != b.media_interface)
    return false;
  if (a.leg_b.has_value() != b.leg_b.has_value()) return false;
  if (a.leg_b && !transport_leg_equals(*a.leg_b, *b.leg_b)) return false;
  if (a.original_sdp != b.original_sdp) return false;
  if (a.clock_declarations != b.clock_declarations) return false;
  if (a.analysis.has_value() != b.analysis.has_value()) return false;
  if (a.analysis && !analysis_config_equals(*a.analysis, *b.analysis)) return false;
  return true;
}

}  // namespace config

// ---------------------------------------------------------------------------------------
// Value-form writers and the members of the text form

namespace config {

nlohmann::json write_source_declaration(const config::SourceConfig& source) {
  // Our own compact text always parses; the value tree then sorts the members by key.
  return *common::parse_json_value(config::source_config_text(source));
}

void write_leg_b_text(common::JsonWriter& w, const config::TransportLeg& leg) {
  w.key("leg_b");
  config::write_transport_leg(w, leg);
}

void write_analysis_text(common::JsonWriter& w, const config::AnalysisConfig& analysis) {
  w.key("analysis");
  config::write_analysis_config(w, analysis);
}

void write_analysis_member(nlohmann::json& object, const config::AnalysisConfig& analysis) {
  object["analysis"] = *common::parse_json_value(common::write_json_text(analysis));
}

}  // namespace config

namespace common {

ReadStatus JsonCodec<config::Ipv4Address>::read(const JsonNode& n, config::Ipv4Address& out) {
  if (!n.is_string()) return invalid_type(n, config::kIpv4Expected);
  auto address = config::parse_ipv4_address(n.text);
  if (!address) return custom_error(std::string(config::kIpv4Syntax), n);
  out = *address;
  return {};
}

void JsonCodec<config::Ipv4Address>::write(JsonWriter& w, const config::Ipv4Address& v) {
  w.string(config::format_ipv4_address(v));
}

}  // namespace common
