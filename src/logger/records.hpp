// The small records that describe segments, copies and pieces of them wherever segments leave the
// recorder: the primary unit of an Ogg support section, the geometry of a PCM export binding, the
// backup assets and restored file identities, the long export's domain and request, the fleet's
// transfer records, the members other documents' compact writers take from here, and the rows of
// archive pages. Readers are strict (unknown, repeated and missing members refused); compact
// writers keep declaration order, value trees sort by name. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/counters.hpp"
#include "common/display_label.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "export_jobs/records.hpp"
#include "model/status_records.hpp"
#include "model/status_words.hpp"
#include "store/archive_media.hpp"
#include "store/export_job.hpp"
#include "store/lineage.hpp"
#include "store/page_rows.hpp"
#include "store/segment_ownership.hpp"
#include "store/tags.hpp"

namespace logger {

// ---------------------------------------------------------------------------------------
// Gaps, tails and geometry

// The primary unit an Ogg support section refers to; the digest text is carried unchecked.
struct Primary {
  std::uint32_t raw_bytes = 0;
  std::uint32_t sequence = 0;
  std::uint64_t granule = 0;
  std::uint64_t samples = 0;
  std::string sha256;

  bool operator==(const Primary&) const = default;
};

// The container of an exported PCM file, in index order.
enum class OutputContainer : std::uint8_t { Wav, Bwf, Rf64 };

// The layout of the PCM file a job binding produces; every counter a JSON number.
struct BindingGeometry {
  OutputContainer format = OutputContainer::Wav;
  std::uint64_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t verified_input_bytes = 0;

  bool operator==(const BindingGeometry&) const = default;
};

// null is no primary unit.
std::expected<std::optional<Primary>, std::string> read_primary(const nlohmann::json& value);
// "primary":null or the object, into the object open on w.
void write_primary_member(common::JsonWriter& w, const std::optional<Primary>& primary);
std::expected<BindingGeometry, std::string> read_binding_geometry(std::string_view text);
std::expected<BindingGeometry, std::string> read_binding_geometry(const nlohmann::json& value);
// The compact object, the value of whatever w is writing.
void write_binding_geometry(common::JsonWriter& w, const BindingGeometry& geometry);
// "unknown_tail":null or the tail with its counters as decimal texts.
void write_unknown_tail_member(common::JsonWriter& w,
                               const std::optional<store::UnknownTail>& tail);

// ---------------------------------------------------------------------------------------
// Backup and restore

struct Asset {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  bool operator==(const Asset&) const = default;
};

// The identity of a restored audio file; read as CopyIdentity by the quota census and as Identity
// by the archive restore, which differ only in the record name of their messages.
struct CopyIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t bytes = 0;
  std::int64_t mtime = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const CopyIdentity&) const = default;
};
struct Identity : CopyIdentity {};

std::expected<std::vector<Asset>, std::string> read_assets(std::string_view text);
std::expected<CopyIdentity, std::string> read_copy_identity(std::string_view text);
std::expected<Identity, std::string> read_identity(std::string_view text);

// ---------------------------------------------------------------------------------------
// Long PCM export

// The frames a long export asks for; the container is "auto" when left out.
struct Request {
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  std::uint64_t first_sample_position = 0;
  std::uint64_t frames = 0;
  model::OutputContainer container = model::OutputContainer::Auto;

  bool operator==(const Request&) const = default;
};

std::expected<model::NativeDomain, std::string> read_native_domain(std::string_view text);
std::expected<Request, std::string> read_request(std::string_view text);
// Insert "domain" / "request" into the object value.
void put_native_domain_value(nlohmann::json& object, const model::NativeDomain& domain);
void put_request_value(nlohmann::json& object, const Request& request);

// ---------------------------------------------------------------------------------------
// Fleet transfer records

// The layout of an exported PCM file, its counters decimal texts.
struct Geometry {
  OutputContainer format = OutputContainer::Wav;
  store::PcmSampleFormat pcm_format = store::PcmSampleFormat::L16;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t verified_input_bytes = 0;

  bool operator==(const Geometry&) const = default;
};

std::expected<Geometry, std::string> read_geometry(std::string_view text);
void put_geometry_value(nlohmann::json& object, const Geometry& geometry);

// Writes a selection record compactly as the value w is writing; the record and its writer
// belong to the document that selected the output.
using SelectionWriter = std::function<common::IoResult<void>(common::JsonWriter&)>;

struct OutputInfo {
  std::uint8_t schema_version = 0;
  nlohmann::json selection;  // the selection record as a value tree
  Geometry geometry;
  std::string sha256;
};

nlohmann::json output_info_value(const OutputInfo& info);
// The compact bytes into w's sink: "," first unless it is the first element of its array, then
// the members in declaration order, the selection by its own writer. The first refused write is
// the error.
common::IoResult<void> write_output_info_compact(common::JsonWriter& w, const OutputInfo& info,
                                                 const SelectionWriter& selection);

struct ClipInfo {
  std::uint32_t schema_version = 0;
  nlohmann::json selection;  // the recording selection as a value tree
  std::uint64_t bytes = 0;   // written as text
  std::string sha256;
  store::PcmSampleFormat format = store::PcmSampleFormat::L16;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool node_checksum_verified = false;
};
nlohmann::json clip_info_value(const ClipInfo& info);

struct ChunkInfo {
  std::uint64_t offset = 0;
  std::uint32_t bytes = 0;
  std::string sha256;
};
nlohmann::json chunk_info_value(const ChunkInfo& info);

nlohmann::json content_identity_value(const store::ContentIdentity& content);
// "content": null when the job has no content yet.
void put_content_value(nlohmann::json& object,
                       const std::optional<store::ContentIdentity>& content);

// The operator view of a transfer's result: null for null; else an object of the copied members
// (null where the document lacks them), the clip members with the flag.
nlohmann::json project_transfer_result(const nlohmann::json& document, bool clip);

// ---------------------------------------------------------------------------------------
// Members written for other documents' compact writers, into the object open on w

void write_completion_clock_member(common::JsonWriter& w, const store::CompletionClock& clock);
void write_observer_timing_member(common::JsonWriter& w, const store::HeldRecord& timing);
void write_producer_member(common::JsonWriter& w, const store::SoftwareProducer& producer);
common::IoResult<void> write_recordings_member(common::JsonWriter& w,
                                               std::span<const export_jobs::PcmContext> contexts);
void write_origin_member(common::JsonWriter& w, store::PcmOrigin origin);

// ---------------------------------------------------------------------------------------
// Archive page rows

enum class SourceLabelScope : std::uint8_t { ConfiguredAtCapture, ArchivedUnconfigured };
enum class RowAvailability : std::uint8_t {
  PresentUnverified,
  Missing,
  CorruptOrReplaced,
  Unavailable
};
enum class RowIntegrity : std::uint8_t { MetadataCheckedChecksumNotVerified };

// One archived recording of an archive page.
struct Row {
  std::string recording_ref;
  std::string source_ref;
  common::DisplayLabel source_label;
  SourceLabelScope source_label_scope = SourceLabelScope::ConfiguredAtCapture;
  std::optional<store::PageProgramme> programme;  // written as null when absent
  std::uint64_t host_observed_unix_ms = 0;
  std::string bytes;
  RowAvailability availability = RowAvailability::PresentUnverified;
  RowIntegrity integrity = RowIntegrity::MetadataCheckedChecksumNotVerified;
  store::SegmentMedia media;

  bool operator==(const Row&) const = default;
};

// One object per row, in order; each object's members (and the media's) sort by name.
nlohmann::json rows_to_value(std::span<const Row> rows);
void put_rows_value(nlohmann::json& object, std::span<const Row> rows);
// "rows":[...] into the object open on w, every row compact in declaration order.
common::IoResult<void> write_rows_member(common::JsonWriter& w, std::span<const Row> rows);
// A row read back from an already parsed value (the fleet protocol's reader).
std::expected<Row, std::string> read_row(const nlohmann::json& value);

}  // namespace logger

template <>
struct common::EnumWords<logger::OutputContainer> {
  static constexpr std::string_view name = "OutputContainer";
  static constexpr std::array<std::string_view, 3> words{"wav", "bwf", "rf64"};
};
template <>
struct common::EnumWords<logger::SourceLabelScope> {
  static constexpr std::string_view name = "SourceLabelScope";
  static constexpr std::array<std::string_view, 2> words{"configured_at_capture",
                                                         "archived_unconfigured"};
};
template <>
struct common::EnumWords<logger::RowAvailability> {
  static constexpr std::string_view name = "Availability";
  static constexpr std::array<std::string_view, 4> words{"present_unverified", "missing",
                                                         "corrupt_or_replaced", "unavailable"};
};
template <>
struct common::EnumWords<logger::RowIntegrity> {
  static constexpr std::string_view name = "Integrity";
  static constexpr std::array<std::string_view, 1> words{"metadata_checked_checksum_not_verified"};
};

template <>
struct common::RecordSchema<logger::Primary> {
  using P = logger::Primary;
  static constexpr std::string_view name = "Primary";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::raw_bytes>("raw_bytes"), common::field<&P::sequence>("sequence"),
      common::field<&P::granule>("granule"), common::field<&P::samples>("samples"),
      common::field<&P::sha256>("sha256"));
};

template <>
struct common::RecordSchema<logger::BindingGeometry> {
  using G = logger::BindingGeometry;
  static constexpr std::string_view name = "BindingGeometry";
  static constexpr auto fields = std::make_tuple(
      common::field<&G::format>("format"), common::field<&G::channels>("channels"),
      common::field<&G::bits>("bits"), common::field<&G::sample_rate>("sample_rate"),
      common::field<&G::frames>("frames"), common::field<&G::header_bytes>("header_bytes"),
      common::field<&G::payload_bytes>("payload_bytes"), common::field<&G::bytes>("bytes"),
      common::field<&G::verified_input_bytes>("verified_input_bytes"));
};

template <>
struct common::RecordSchema<logger::Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields = std::make_tuple(common::field<&logger::Asset::path>("path"),
                                                 common::field<&logger::Asset::bytes>("bytes"),
                                                 common::field<&logger::Asset::sha256>("sha256"));
};

namespace logger {
template <class I>
constexpr auto file_identity_fields() {
  using C = CopyIdentity;
  return std::make_tuple(common::field<&C::dev>("dev"), common::field<&C::ino>("ino"),
                         common::field<&C::bytes>("bytes"), common::field<&C::mtime>("mtime"),
                         common::field<&C::mtime_ns>("mtime_ns"), common::field<&C::ctime>("ctime"),
                         common::field<&C::ctime_ns>("ctime_ns"));
}
}  // namespace logger

template <>
struct common::RecordSchema<logger::CopyIdentity> {
  static constexpr std::string_view name = "CopyIdentity";
  static constexpr auto fields = logger::file_identity_fields<logger::CopyIdentity>();
};
template <>
struct common::RecordSchema<logger::Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = logger::file_identity_fields<logger::Identity>();
};

template <>
struct common::EnumWords<model::OutputContainer> {
  static constexpr std::string_view name = "Container";
  static constexpr std::array<std::string_view, 3> words{"auto", "wav", "rf64"};
};

template <>
struct common::RecordSchema<logger::Request> {
  using R = logger::Request;
  using CC = common::CanonicalCounter;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::make_tuple(
      common::field<&R::source_id>("source_id"), common::field<&R::engine_run>("engine_run"),
      common::field_with<&R::pcm_epoch, CC>("pcm_epoch"),
      common::field_with<&R::first_sample_position, CC>("first_sample_position"),
      common::field_with<&R::frames, CC>("frames"),
      common::field<&R::container>("container", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<logger::Geometry> {
  using G = logger::Geometry;
  using CC = common::CanonicalCounter;
  static constexpr std::string_view name = "Geometry";
  static constexpr auto fields = std::make_tuple(
      common::field<&G::format>("format"), common::field<&G::pcm_format>("pcm_format"),
      common::field<&G::channels>("channels"), common::field<&G::sample_rate>("sample_rate"),
      common::field_with<&G::frames, CC>("frames"),
      common::field_with<&G::header_bytes, CC>("header_bytes"),
      common::field_with<&G::payload_bytes, CC>("payload_bytes"),
      common::field_with<&G::bytes, CC>("bytes"),
      common::field_with<&G::verified_input_bytes, CC>("verified_input_bytes"));
};

template <>
struct common::RecordSchema<logger::Row> {
  using R = logger::Row;
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = std::make_tuple(
      common::field<&R::recording_ref>("recording_ref"),
      common::field<&R::source_ref>("source_ref"), common::field<&R::source_label>("source_label"),
      common::field<&R::source_label_scope>("source_label_scope"),
      common::field<&R::programme>("programme", common::Presence::Nullable),
      common::field<&R::host_observed_unix_ms>("host_observed_unix_ms"),
      common::field<&R::bytes>("bytes"), common::field<&R::availability>("availability"),
      common::field<&R::integrity>("integrity"), common::field<&R::media>("media"));
};
