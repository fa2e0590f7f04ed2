// The node's configuration: the record of the configuration file given with "--config" and the
// editable configuration operators change at run time (six of the file's eleven members), with
// their strict readers, the stored and canonical text forms of the editable configuration, its
// validation and the loading of the file. Readers check form only; every value rule is the
// validation's. Records are plain values that own everything they hold; every function is pure
// apart from load_config_file, which reads one file, and any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "config/http_source.hpp"
#include "config/ptp.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"

namespace config {

// Configuration texts (the file, a stored editable configuration, its compact forms) are
// bounded by this many bytes.
inline constexpr std::size_t kConfigTextBound = 262'144;

enum class NodePurpose : std::uint8_t { AudioInputV1 };
enum class WebAccess : std::uint8_t { Tokens, None };

// A member whose own reader is not part of this build: its JSON object kept as compact text,
// empty when the member is absent.
struct RawJsonObject {
  std::string text;

  bool operator==(const RawJsonObject&) const = default;
  bool absent() const { return text.empty(); }
};
using NotificationConfig = RawJsonObject;
using SnmpConfig = RawJsonObject;

struct EditableConfig {
  std::optional<NodePurpose> node_purpose;
  std::uint32_t version = 0;
  std::vector<SourceConfig> sources;
  std::vector<HttpAudioSourceConfig> http_audio_sources;
  std::vector<ThresholdGroup> thresholds;
  AudioQualityConfig audio_quality;
};

struct Config {
  std::optional<NodePurpose> node_purpose;
  WebAccess web_access = WebAccess::Tokens;
  PtpConfig ptp;
  PacketObserverConfig packet_observer;
  std::uint32_t version = 0;
  std::vector<SourceConfig> sources;
  std::vector<HttpAudioSourceConfig> http_audio_sources;
  NotificationConfig notifications;
  SnmpConfig snmp;
  std::vector<ThresholdGroup> thresholds;
  AudioQualityConfig audio_quality;
};

// ---------------------------------------------------------------------------------------
// Node purpose

// The value of "node_purpose": "audio_input_v1" (or {"audio_input_v1": null}); null is refused.
std::expected<NodePurpose, common::JsonReadError> read_node_purpose(const common::JsonNode& n);
// The purpose of a name; an unknown name is refused naming the one expected name.
std::expected<NodePurpose, std::string> match_node_purpose(std::string_view name);

// ---------------------------------------------------------------------------------------
// Editable configuration

// Reads one document from a parsed value (an object, or the array of member values).
std::expected<EditableConfig, common::JsonReadError> read_editable_config(
    const common::JsonNode& n);
// Reads a whole text as exactly one document; only white space may follow it. Errors carry the
// reader's description with its line and column.
std::expected<EditableConfig, std::string> editable_config_from_json(std::string_view text);

// The canonical form: "node_purpose" (when set), "version", the sources each brought to its
// current clock declarations without its original SDP, "http_audio_sources" (when not empty),
// "thresholds", "audio_quality" (when not the default). The held document is not changed.
common::IoResult<void> write_editable_config(std::string& out, const EditableConfig& config);
common::IoResult<std::string> editable_config_to_json(const EditableConfig& config);

// The three written forms of a document, all compact:
//   Stored     the state store's payload: "version", "node_purpose" (when set), the sources
//              exactly as held, then as the canonical form;
//   Canonical  as write_editable_config;
//   Value      the members the size rule counts: "node_purpose" (when set), "version", the
//              sources as held, "http_audio_sources" (when not empty), "thresholds" and
//              "audio_quality" always.
enum class EditableConfigForm : std::uint8_t { Stored, Canonical, Value };
common::IoResult<void> write_editable_config_form(common::JsonSink& sink,
                                                  const EditableConfig& config,
                                                  EditableConfigForm form);

// A deep copy; the copy shares nothing with the original.
EditableConfig clone_editable_config(const EditableConfig& config);

// The provenance-free form of one source: its clock declarations derived from its retained SDP
// (or from its analysis clocks when it has no SDP and no declarations) replace the held ones
// when something can be derived, then the SDP is dropped. A source without SDP that holds
// declarations is left as it is. This is the form the canonical writer writes.
void make_provenance_free(SourceConfig& source);
// The document with every source in its provenance-free form.
EditableConfig provenance_free_copy(EditableConfig config);

// Equal version, node purpose, sources (definition equality, position by position), HTTP audio
// sources (member by member, position by position), threshold groups and audio-quality settings.
bool editable_config_equals(const EditableConfig& a, const EditableConfig& b);

// ---------------------------------------------------------------------------------------
// Validation. Every check returns nothing or the first failing rule's sentence, and changes
// nothing.

// The structure of the source set, the declarations one by one, the threshold groups, the
// audio-quality settings, and the size of the document's value form.
std::expected<void, std::string> validate_editable_config(const EditableConfig& config);

// A validated document ready for the state store: a copy and its stored-form payload.
struct StoredEditableConfig {
  EditableConfig config;
  std::string payload;
};
// Validates, then writes the stored form. Refusals: the validation's sentence, "invalid
// editable configuration" (the writer failed), "editable configuration exceeds metadata bound"
// (the payload is longer than kConfigTextBound).
std::expected<StoredEditableConfig, std::string> prepare_stored_editable_config(
    const EditableConfig& config);

// A stored or restored text as a validated document. Refusals: "configuration exceeds 262144
// bytes", "invalid editable configuration: " and the reader's description, or the validation's
// sentence.
std::expected<EditableConfig, std::string> parse_editable_config(std::string_view text);

// The refusal of a document that cannot be written as JSON; the writer's own text is dropped.
std::string invalid_editable_config_error(const common::IoError& writer_error);

// ---------------------------------------------------------------------------------------
// Configuration file

// Opens the file without following a final symbolic link and without blocking, requires a
// regular file of at most kConfigTextBound bytes, reads it and returns read_config of its bytes.
// Failures: "cannot open configuration", "cannot inspect configuration", "configuration must be
// a bounded regular file", "cannot read configuration", or read_config's. With
// `writable_by_others_refusal`, a file that its group or others may write is refused with that
// text before it is read.
std::expected<Config, std::string> load_config_file(
    const std::filesystem::path& path,
    std::optional<std::string_view> writable_by_others_refusal = std::nullopt);

// Reads one Config from a text and validates it. Failures: "configuration exceeds 262144
// bytes", "invalid configuration: " and the reader's description, or validate_config's
// sentence unchanged.
std::expected<Config, std::string> read_config(std::string_view text);

// The six editable members of a Config, copied.
EditableConfig to_editable_config(const Config& config);

// The configuration a start runs: the durable editable document (checked first) wins over the
// file's editable members, the file keeps the others, and the two must declare the same node
// purpose ("startup and durable node purpose differ"); the merged record is checked as a file.
// Every refusal is the failing check's sentence.
std::expected<Config, std::string> merge_durable_editable_config(const Config& file,
                                                                 const EditableConfig& durable);

// The checks of a Config in their order: the source set structure, the audio-quality
// settings, notifications, SNMP, the PTP poll and the packet observer.
std::expected<void, std::string> validate_config(const Config& config);

}  // namespace config

template <>
struct common::EnumWords<config::NodePurpose> {
  static constexpr std::string_view name = "NodePurpose";
  static constexpr std::array<std::string_view, 1> words{"audio_input_v1"};
};

template <>
struct common::EnumWords<config::WebAccess> {
  static constexpr std::string_view name = "WebAccess";
  static constexpr std::array<std::string_view, 2> words{"tokens", "none"};
};

namespace config {

// "node_purpose": absent is none, null is refused.
struct NodePurposeMember {
  static common::ReadStatus read(const common::JsonNode& n, std::optional<NodePurpose>& out);
  static void write(common::JsonWriter& w, const std::optional<NodePurpose>& v);
};

// "notifications" and "snmp": a JSON object of the record's own member names, each at most once,
// kept as compact text; their values are checked by validate_config.
struct NotificationConfigCodec {
  static common::ReadStatus read(const common::JsonNode& n, NotificationConfig& out);
  static void write(common::JsonWriter& w, const NotificationConfig& v);
};
struct SnmpConfigCodec {
  static common::ReadStatus read(const common::JsonNode& n, SnmpConfig& out);
  static void write(common::JsonWriter& w, const SnmpConfig& v);
};

}  // namespace config

template <>
struct common::RecordSchema<config::EditableConfig> {
  using E = config::EditableConfig;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "EditableConfig";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&E::node_purpose, config::NodePurposeMember>("node_purpose", D),
      common::field<&E::version>("version"), common::field<&E::sources>("sources"),
      common::field<&E::http_audio_sources>("http_audio_sources", D),
      common::field<&E::thresholds>("thresholds", D),
      common::field<&E::audio_quality>("audio_quality", D));
  static constexpr std::size_t positional_minimum = 3;
};

template <>
struct common::RecordSchema<config::Config> {
  using C = config::Config;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&C::node_purpose, config::NodePurposeMember>("node_purpose", D),
      common::field<&C::web_access>("web_access", D), common::field<&C::ptp>("ptp", D),
      common::field<&C::packet_observer>("packet_observer", D),
      common::field<&C::version>("version"), common::field<&C::sources>("sources"),
      common::field<&C::http_audio_sources>("http_audio_sources", D),
      common::field_with<&C::notifications, config::NotificationConfigCodec>("notifications", D),
      common::field_with<&C::snmp, config::SnmpConfigCodec>("snmp", D),
      common::field<&C::thresholds>("thresholds", D),
      common::field<&C::audio_quality>("audio_quality", D));
  static constexpr std::size_t positional_minimum = 6;
};
