// Declarations of the network audio sources the node receives: the record of one source, its
// second transport leg, its programmes and its analysis-only declaration, their strict readers
// and their writers (the compact text form that stored documents and digests are taken over,
// and the value form that views show), and the comparison that tells whether a declaration
// changed. Readers check form only; rules on values belong to the configuration validation.
// Every record is a plain value with no handle to any service; all functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "common/record.hpp"
#include "config/clock.hpp"

namespace config {

using common::ChannelLayout;

// The clock declarations of a source, as read and written by their own module.
using ClockDeclarations = clock_metadata::Metadata;

enum class PcmFormat : std::uint8_t { L16, L24 };
// Only AM824 exists; a plain linear PCM stream has no input encoding.
enum class InputEncoding : std::uint8_t { Am824 };
enum class FindingStatus : std::uint8_t { Unsupported, Violation, Unknown, Info };
// Operator metadata is unverified; SDP metadata is taken from declarations, not verified.
enum class MetadataSource : std::uint8_t { Operator, Sdp };

// An IPv4 address in dotted-quad text: four decimal octets, no leading zeros, no blanks.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  bool operator==(const Ipv4Address&) const = default;
};

// The address of a dotted-quad text, or nothing for any other spelling.
std::optional<Ipv4Address> parse_ipv4_address(std::string_view text);
// The dotted-quad text, e.g. "239.1.2.3".
std::string format_ipv4_address(Ipv4Address address);

// Leg B of redundant A/B reception; leg A is held by the source record itself.
struct TransportLeg {
  Ipv4Address address;
  std::uint16_t port = 0;
  std::string media_interface;
  std::optional<Ipv4Address> source_ip;  // none: no source filter
};

// A programme formed from the source's channels (channels numbered from 1, in programme order).
using Programme = common::ProgrammeDefinition;

struct AnalysisFinding {
  std::string code;
  FindingStatus status = FindingStatus::Unsupported;
  std::string message;
};

// Present on an analysis-only source: packets are observed, no PCM is decoded.
struct AnalysisConfig {
  std::string encoding;
  std::optional<std::uint32_t> clock_rate;
  std::optional<double> packet_time_ms;
  std::string reason;
  std::vector<AnalysisFinding> findings;
  std::optional<std::string> reference_clock;
  std::optional<std::string> media_clock;
  std::optional<std::string> channel_order;
  MetadataSource metadata_source = MetadataSource::Operator;
};

// One network audio source. Members are in declaration order, which is also the order of the
// written text form; the defaults are those an absent member takes.
struct SourceConfig {
  std::string source_id;
  std::string label;
  std::uint64_t channels = 0;
  std::optional<ChannelLayout> loudness_layout;
  std::vector<Programme> programmes;
  PcmFormat format = PcmFormat::L16;
  std::optional<InputEncoding> input_encoding;
  std::uint32_t samples_per_packet = 48;
  std::uint32_t sample_rate = 48000;
  std::optional<double> advertised_packet_time_ms;
  bool enabled = true;
  Ipv4Address address;  // leg A
  std::uint16_t port = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;  // a placeholder (0) while ssrc_auto learns it
  bool ssrc_auto = false;
  std::uint64_t ssrc_epoch = 0;
  std::optional<Ipv4Address> source_ip;
  std::string media_interface;
  std::optional<TransportLeg> leg_b;
  std::optional<std::string> original_sdp;
  std::optional<ClockDeclarations> clock_declarations;
  std::optional<AnalysisConfig> analysis;
};

// ---------------------------------------------------------------------------------------
// Readers. Each refusal carries the JSON reader's message and the offset of the value at fault;
// nothing partial is ever produced.

std::expected<SourceConfig, common::JsonReadError> read_source_config(const common::JsonNode& n);
// null gives none.
std::expected<std::optional<TransportLeg>, common::JsonReadError> read_transport_leg(
    const common::JsonNode& n);
// A JSON array of programmes, in order; null is refused.
std::expected<std::vector<Programme>, common::JsonReadError> read_source_programmes(
    const common::JsonNode& n);
// null gives none.
std::expected<std::optional<AnalysisConfig>, common::JsonReadError> read_analysis_config(
    const common::JsonNode& n);
// A JSON array of findings, in order; null is refused.
std::expected<std::vector<AnalysisFinding>, common::JsonReadError> read_analysis_findings(
    const common::JsonNode& n);

// ---------------------------------------------------------------------------------------
// Writers of the text form: members in declaration order, those holding their default left out
// where the record says so. Compact unless the writer is indented.

void write_source_config(common::JsonWriter& w, const SourceConfig& source);
// The same members in the same order, except that "clock_declarations" and "analysis" are
// always written, null when absent: the first element of a native source's definition text.
void write_source_definition(common::JsonWriter& w, const SourceConfig& source);
void write_transport_leg(common::JsonWriter& w, const TransportLeg& leg);
void write_analysis_config(common::JsonWriter& w, const AnalysisConfig& analysis);
// The compact text of one declaration (what the source digest is taken over).
std::string source_config_text(const SourceConfig& source);

// ---------------------------------------------------------------------------------------
// Comparison: equal means nothing of the declaration changed. Texts byte for byte, floating
// point as numbers (0.0 equals -0.0), lists in order, none never equal to a value. No
// allocation; stops at the first difference.

bool source_config_equals(const SourceConfig& a, const SourceConfig& b);
bool transport_leg_equals(const TransportLeg& a, const TransportLeg& b);
bool programmes_equal(std::span<const Programme> a, std::span<const Programme> b);
bool analysis_config_equals(const AnalysisConfig& a, const AnalysisConfig& b);
bool findings_equal(std::span<const AnalysisFinding> a, std::span<const AnalysisFinding> b);

}  // namespace config

namespace config {

// A declaration as a JSON value (members then in ascending byte order of their names).
nlohmann::json write_source_declaration(const config::SourceConfig& source);
// The member "leg_b" of the text form, into the object being written; only for a present leg.
void write_leg_b_text(common::JsonWriter& w, const config::TransportLeg& leg);
// The member "analysis" of the text form, into the object being written; only when present.
void write_analysis_text(common::JsonWriter& w, const config::AnalysisConfig& analysis);
// The member "analysis" of the value form, set on an object value; only when present.
void write_analysis_member(nlohmann::json& object, const config::AnalysisConfig& analysis);

}  // namespace config

// ---------------------------------------------------------------------------------------
// Words and schemas for the strict record reader.

template <>
struct common::EnumWords<config::PcmFormat> {
  static constexpr std::string_view name = "PcmFormat";
  static constexpr std::array<std::string_view, 2> words{"L16", "L24"};
};

template <>
struct common::EnumWords<config::InputEncoding> {
  static constexpr std::string_view name = "InputEncoding";
  static constexpr std::array<std::string_view, 1> words{"AM824"};
};

template <>
struct common::EnumWords<config::FindingStatus> {
  static constexpr std::string_view name = "FindingStatus";
  static constexpr std::array<std::string_view, 4> words{"unsupported", "violation", "unknown",
                                                         "info"};
};

template <>
struct common::EnumWords<config::MetadataSource> {
  static constexpr std::string_view name = "MetadataSource";
  static constexpr std::array<std::string_view, 2> words{"operator", "sdp"};
};

// A JSON string in dotted-quad form.
template <>
struct common::JsonCodec<config::Ipv4Address> {
  static ReadStatus read(const JsonNode& n, config::Ipv4Address& out);
  static void write(JsonWriter& w, const config::Ipv4Address& v);
};

template <>
struct common::RecordSchema<config::TransportLeg> {
  static constexpr std::string_view name = "TransportLeg";
  static constexpr auto fields = std::make_tuple(
      common::field<&config::TransportLeg::address>("address"),
      common::field<&config::TransportLeg::port>("port"),
      common::field<&config::TransportLeg::media_interface>("media_interface"),
      common::field<&config::TransportLeg::source_ip>("source_ip", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 3;
};

template <>
struct common::RecordSchema<config::AnalysisFinding> {
  static constexpr std::string_view name = "AnalysisFinding";
  static constexpr auto fields =
      std::make_tuple(common::field<&config::AnalysisFinding::code>("code"),
                      common::field<&config::AnalysisFinding::status>("status"),
                      common::field<&config::AnalysisFinding::message>("message"));
};

template <>
struct common::RecordSchema<config::AnalysisConfig> {
  using A = config::AnalysisConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "AnalysisConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&A::encoding>("encoding"), common::field<&A::clock_rate>("clock_rate", D),
      common::field<&A::packet_time_ms>("packet_time_ms", D), common::field<&A::reason>("reason"),
      common::field<&A::findings>("findings", D),
      common::field<&A::reference_clock>("reference_clock", D),
      common::field<&A::media_clock>("media_clock", D),
      common::field<&A::channel_order>("channel_order", D),
      common::field<&A::metadata_source>("metadata_source", D));
  static constexpr std::size_t positional_minimum = 4;
};

template <>
struct common::RecordSchema<config::SourceConfig> {
  using S = config::SourceConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "SourceConfig";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::source_id>("source_id"), common::field<&S::label>("label"),
      common::field<&S::channels>("channels"),
      common::field<&S::loudness_layout>("loudness_layout", D),
      common::field<&S::programmes>("programmes", D), common::field<&S::format>("format", D),
      common::field<&S::input_encoding>("input_encoding", D),
      common::field<&S::samples_per_packet>("samples_per_packet", D),
      common::field<&S::sample_rate>("sample_rate", D),
      common::field<&S::advertised_packet_time_ms>("advertised_packet_time_ms", D),
      common::field<&S::enabled>("enabled", D), common::field<&S::address>("address"),
      common::field<&S::port>("port"), common::field<&S::payload_type>("payload_type"),
      common::field<&S::ssrc>("ssrc"), common::field<&S::ssrc_auto>("ssrc_auto", D),
      common::field<&S::ssrc_epoch>("ssrc_epoch", D), common::field<&S::source_ip>("source_ip", D),
      common::field<&S::media_interface>("media_interface"), common::field<&S::leg_b>("leg_b", D),
      common::field<&S::original_sdp>("original_sdp", D),
      common::field<&S::clock_declarations>("clock_declarations", D),
      common::field<&S::analysis>("analysis", D));
  // The last required member is media_interface, the 19th.
  static constexpr std::size_t positional_minimum = 19;
};

// The record reader with the writers above: a declaration leaves out what holds its default.
template <>
struct common::JsonCodec<config::SourceConfig> {
  static ReadStatus read(const JsonNode& n, config::SourceConfig& out) {
    return read_record(n, out);
  }
  static void write(JsonWriter& w, const config::SourceConfig& v) {
    config::write_source_config(w, v);
  }
};
