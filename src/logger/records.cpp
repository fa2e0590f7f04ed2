// Every reader here goes through the shared record reader, so the texts of a missing, repeated or
// unknown member are the same as everywhere else; value trees are built by writing the compact
// form and parsing it back, so that both forms always carry the same members and values.
#include "logger/records.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace logger {
namespace {

constexpr std::string_view kOutputTransformation = "original_pcm_no_conversion";
constexpr std::string_view kOutputSourceVerification =
    "node_checksum_verified_originals_not_live_audio";
constexpr std::string_view kOutputSampleTime = "unknown";

// The value tree of a record written by its compact writer; the members then sort by name.
template <class T>
nlohmann::json record_value(const T& record) {
  return common::to_json_value(record);
}

std::string compact_text(const std::function<void(common::JsonWriter&)>& write) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write(w);
  return text;
}

// The native domain as its compact writer writes it: pcm_epoch as a decimal text.
void write_native_domain_object(common::JsonWriter& w, const model::NativeDomain& d) {
  w.begin_object();
  w.key("source_id").string(d.source_id);
  w.key("engine_run").string(d.engine_run);
  w.key("pcm_epoch");
  common::write_decimal_u64_string(w, d.pcm_epoch);
  w.key("format").string(d.is_l24 ? "L24" : "L16");
  w.key("channels").u64(d.channels);
  w.key("sample_rate").u64(d.sample_rate);
  w.end_object();
}

// The domain's record for the shared reader.
struct DomainRecord {
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  store::PcmSampleFormat format = store::PcmSampleFormat::L16;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

nlohmann::json member_or_null(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nlohmann::json() : *found;
}

void write_row(common::JsonWriter& w, const Row& row) {
  common::write_record(w, row);
}

}  // namespace
}  // namespace logger

template <>
struct common::RecordSchema<logger::DomainRecord> {
  using D = logger::DomainRecord;
  static constexpr std::string_view name = "NativeDomain";
  static constexpr auto fields = std::make_tuple(
      common::field<&D::source_id>("source_id"), common::field<&D::engine_run>("engine_run"),
      common::field_with<&D::pcm_epoch, common::CanonicalCounter>("pcm_epoch"),
      common::field<&D::format>("format"), common::field<&D::channels>("channels"),
      common::field<&D::sample_rate>("sample_rate"));
};

namespace logger {

std::expected<std::optional<Primary>, std::string> read_primary(const nlohmann::json& value) {
  return common::read_json_value<std::optional<Primary>>(value);
}

void write_primary_member(common::JsonWriter& w, const std::optional<Primary>& primary) {
  w.key("primary");
  common::JsonCodec<std::optional<Primary>>::write(w, primary);
}

std::expected<BindingGeometry, std::string> read_binding_geometry(std::string_view text) {
  return common::read_json_text<BindingGeometry>(text);
}

std::expected<BindingGeometry, std::string> read_binding_geometry(const nlohmann::json& value) {
  return common::read_json_value<BindingGeometry>(value);
}

void write_binding_geometry(common::JsonWriter& w, const BindingGeometry& geometry) {
  common::write_record(w, geometry);
}

void write_unknown_tail_member(common::JsonWriter& w,
                               const std::optional<store::UnknownTail>& tail) {
  w.key("unknown_tail");
  common::JsonCodec<std::optional<store::UnknownTail>>::write(w, tail);
}

std::expected<std::vector<Asset>, std::string> read_assets(std::string_view text) {
  return common::read_json_text<std::vector<Asset>>(text);
}

std::expected<CopyIdentity, std::string> read_copy_identity(std::string_view text) {
  return common::read_json_text<CopyIdentity>(text);
}

std::expected<Identity, std::string> read_identity(std::string_view text) {
  return common::read_json_text<Identity>(text);
}

std::expected<model::NativeDomain, std::string> read_native_domain(std::string_view text) {
  auto record = common::read_json_text<DomainRecord>(text);
  if (!record) return std::unexpected(std::move(record.error()));
  return model::NativeDomain{.source_id = std::move(record->source_id),
                             .engine_run = std::move(record->engine_run),
                             .pcm_epoch = record->pcm_epoch,
                             .is_l24 = record->format == store::PcmSampleFormat::L24,
                             .channels = record->channels,
                             .sample_rate = record->sample_rate};
}

std::expected<Request, std::string> read_request(std::string_view text) {
  return common::read_json_text<Request>(text);
}

void put_native_domain_value(nlohmann::json& object, const model::NativeDomain& domain) {
  object["domain"] = *common::parse_json_value(
      compact_text([&](common::JsonWriter& w) { write_native_domain_object(w, domain); }));
}

void put_request_value(nlohmann::json& object, const Request& request) {
  object["request"] = record_value(request);
}

std::expected<Geometry, std::string> read_geometry(std::string_view text) {
  return common::read_json_text<Geometry>(text);
}

void put_geometry_value(nlohmann::json& object, const Geometry& geometry) {
  object["geometry"] = record_value(geometry);
}

nlohmann::json output_info_value(const OutputInfo& info) {
  nlohmann::json value = nlohmann::json::object();
  value["schema_version"] = info.schema_version;
  value["selection"] = info.selection;
  put_geometry_value(value, info.geometry);
  value["sha256"] = info.sha256;
  value["transformation"] = kOutputTransformation;
  value["source_verification"] = kOutputSourceVerification;
  value["sample_time"] = kOutputSampleTime;
  return value;
}

common::IoResult<void> write_output_info_compact(common::JsonWriter& w, const OutputInfo& info,
                                                 const SelectionWriter& selection) {
  w.begin_object();
  w.key("schema_version").u64(info.schema_version);
  w.key("selection");
  if (!w.ok()) return w.status();
  if (auto written = selection(w); !written) return written;
  w.key("geometry");
  common::write_record(w, info.geometry);
  w.key("sha256").string(info.sha256);
  w.key("transformation").string(kOutputTransformation);
  w.key("source_verification").string(kOutputSourceVerification);
  w.key("sample_time").string(kOutputSampleTime);
  w.end_object();
  return w.status();
}

nlohmann::json clip_info_value(const ClipInfo& info) {
  nlohmann::json value = nlohmann::json::object();
  value["schema_version"] = info.schema_version;
  value["selection"] = info.selection;
  value["bytes"] = std::to_string(info.bytes);
  value["sha256"] = info.sha256;
  value["format"] = common::enum_word(info.format);
  value["channels"] = info.channels;
  value["sample_rate"] = info.sample_rate;
  value["node_checksum_verified"] = info.node_checksum_verified;
  return value;
}

nlohmann::json chunk_info_value(const ChunkInfo& info) {
  nlohmann::json value = nlohmann::json::object();
  value["offset"] = common::decimal_u64_string_value(info.offset);
  value["bytes"] = info.bytes;
  value["sha256"] = info.sha256;
  return value;
}

nlohmann::json content_identity_value(const store::ContentIdentity& content) {
  return record_value(content);
}

void put_content_value(nlohmann::json& object,
                       const std::optional<store::ContentIdentity>& content) {
  object["content"] = content ? content_identity_value(*content) : nlohmann::json();
}

nlohmann::json project_transfer_result(const nlohmann::json& document, bool clip) {
  if (document.is_null()) return nullptr;
  nlohmann::json view = nlohmann::json::object();
  for (std::string_view name : {"schema_version", "format", "bytes", "sha256"})
    view[std::string(name)] = member_or_null(document, name);
  if (clip) {
    for (std::string_view name : {"channels", "sample_rate", "node_checksum_verified"})
      view[std::string(name)] = member_or_null(document, name);
  } else {
    for (std::string_view name : {"transformation", "source_verification"})
      view[std::string(name)] = member_or_null(document, name);
  }
  const nlohmann::json selection = member_or_null(document, "selection");
  for (std::string_view name : {"recording_ref", "first_frame", "frames"})
    view[std::string(name)] = member_or_null(selection, name);
  if (clip) view["purpose"] = member_or_null(selection, "purpose");
  return view;
}

void write_completion_clock_member(common::JsonWriter& w, const store::CompletionClock& clock) {
  w.key("completion_clock");
  common::write_record(w, clock);
}

void write_observer_timing_member(common::JsonWriter& w, const store::HeldRecord& timing) {
  w.key("observer_timing");
  store::write_held_record(w, timing);
}

void write_producer_member(common::JsonWriter& w, const store::SoftwareProducer& producer) {
  w.key("producer");
  common::write_record(w, producer);
}

common::IoResult<void> write_recordings_member(common::JsonWriter& w,
                                               std::span<const export_jobs::PcmContext> contexts) {
  w.key("recordings");
  return export_jobs::write_pcm_context_array(w, contexts);
}

void write_origin_member(common::JsonWriter& w, store::PcmOrigin origin) {
  w.key("origin").string(common::enum_word(origin));
}

nlohmann::json rows_to_value(std::span<const Row> rows) {
  nlohmann::json array = nlohmann::json::array();
  for (const Row& row : rows) array.push_back(record_value(row));
  return array;
}

void put_rows_value(nlohmann::json& object, std::span<const Row> rows) {
  object["rows"] = rows_to_value(rows);
}

common::IoResult<void> write_rows_member(common::JsonWriter& w, std::span<const Row> rows) {
  w.key("rows").begin_array();
  for (const Row& row : rows) write_row(w, row);
  w.end_array();
  return w.status();
}

std::expected<Row, std::string> read_row(const nlohmann::json& value) {
  return common::read_json_value<Row>(value);
}

}  // namespace logger
