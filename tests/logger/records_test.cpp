#include "logger/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logger/manifest.hpp"
#include "logger/segment_fixtures.hpp"
#include "logger/summary.hpp"
#include "store/manifest.hpp"

namespace logger {
namespace {

using logger_fixtures::read_fixture;

template <class T>
std::string value_error(const std::string& text) {
  auto r = common::read_json_value<T>(nlohmann::json::parse(text));
  return r ? "" : r.error();
}

template <class T>
std::string compact(const T& v) {
  return common::write_json_text(v);
}

struct TextCase {
  std::string text;
  const char* error;  // "" : read
};

TEST(ManifestGapRecord, FormsOfItsThreeMembers) {
  const std::vector<TextCase> cases = {
      {R"({"reason":"run_or_epoch_changed"})", ""},
      {R"({"frames":null,"first_sample_position":null,"reason":"x"})", ""},
      {R"({"frames":480})", "missing field `reason`"},
      {R"({"reason":"r","frames":"480"})", "invalid type: string \"480\", expected u64"},
      {R"({"reason":"r","frames":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"reason":"r","frames":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"reason":null})", "invalid type: null, expected a string"},
      {R"({"reason":"r","bits":1})",
       "unknown field `bits`, expected one of `reason`, `frames`, `first_sample_position`"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(value_error<store::Gap>(c.text), c.error) << c.text;
  const auto gap = common::read_json_value<store::Gap>(nlohmann::json::parse(R"({"reason":"x"})"));
  EXPECT_FALSE(gap->frames);
  EXPECT_FALSE(gap->first_sample_position);
}

TEST(UnknownTailRecord, CanonicalCountersAndSevenReasons) {
  const std::vector<TextCase> cases = {
      {R"({"first_file_frame":"0","frames":"18446744073709551615","reason":"byte_budget"})", ""},
      {R"({"first_file_frame":"0","frames":"007","reason":"span_budget"})",
       "noncanonical frame coordinate"},
      {R"({"first_file_frame":"0","frames":"+7","reason":"span_budget"})",
       "noncanonical frame coordinate"},
      {R"({"first_file_frame":"0","frames":7,"reason":"span_budget"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"first_file_frame":"0","frames":"18446744073709551616","reason":"span_budget"})",
       "number too large to fit in target type"},
      {R"({"first_file_frame":"0","frames":"1","reason":"late"})",
       "unknown variant `late`, expected one of `timing_not_provided`, `timing_invalid`, "
       "`timing_unavailable`, `programme_unsupported`, `span_budget`, `byte_budget`, "
       "`append_identity_mismatch`"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(value_error<store::UnknownTail>(c.text), c.error) << c.text;
  EXPECT_EQ(*store::read_unknown_tail(nlohmann::json()), std::nullopt);

  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  write_unknown_tail_member(w, std::nullopt);
  write_unknown_tail_member(
      w, store::UnknownTail{7, 18446744073709551615u, store::AppendRefusal::ByteBudget});
  w.end_object();
  EXPECT_EQ(text, R"({"unknown_tail":null,"unknown_tail":{"first_file_frame":"7",)"
                  R"("frames":"18446744073709551615","reason":"byte_budget"}})");
}

TEST(PrimaryRecord, WidthsAndWriter) {
  EXPECT_EQ(value_error<Primary>(
                R"({"raw_bytes":1,"sequence":4294967296,"granule":1,"samples":1,"sha256":"x"})"),
            "invalid value: integer `4294967296`, expected u32");
  const auto primary = read_primary(nlohmann::json::parse(
      R"({"sha256":"not checked","samples":960,"granule":4294967296,"sequence":3,"raw_bytes":7})"));
  ASSERT_TRUE(primary && *primary) << primary.error();
  EXPECT_EQ(*read_primary(nlohmann::json()), std::nullopt);
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  write_primary_member(w, *primary);
  write_primary_member(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(text, R"({"primary":{"raw_bytes":7,"sequence":3,"granule":4294967296,"samples":960,)"
                  R"("sha256":"not checked"},"primary":null})");
}

TEST(BindingGeometryRecord, NumbersAndContainers) {
  const char* valid =
      R"({"format":"rf64","channels":2,"bits":24,"sample_rate":48000,"frames":10,)"
      R"("header_bytes":80,"payload_bytes":60,"bytes":140,"verified_input_bytes":60})";
  const auto geometry = read_binding_geometry(std::string_view(valid));
  ASSERT_TRUE(geometry) << geometry.error();
  EXPECT_EQ(geometry->format, OutputContainer::Rf64);
  EXPECT_EQ(*read_binding_geometry(nlohmann::json::parse(valid)), *geometry);
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_binding_geometry(w, *geometry);
  EXPECT_EQ(text, valid);
  std::string renamed = valid;
  renamed.replace(renamed.find("\"bits\""), 6, "\"pcm_format\"");
  EXPECT_TRUE(read_binding_geometry(nlohmann::json::parse(renamed))
                  .error()
                  .starts_with("unknown field `pcm_format`, expected one of `format`"));
  std::string quoted = valid;
  quoted.replace(quoted.find("\"frames\":10"), 11, "\"frames\":\"10\"");
  EXPECT_EQ(read_binding_geometry(nlohmann::json::parse(quoted)).error(),
            "invalid type: string \"10\", expected u64");
  std::string container = valid;
  container.replace(container.find("rf64"), 4, "flac");
  EXPECT_EQ(read_binding_geometry(nlohmann::json::parse(container)).error(),
            "unknown variant `flac`, expected one of `wav`, `bwf`, `rf64`");
}

TEST(SegmentMediaRecord, PcmReaderEdgeCases) {
  const std::string members =
      R"("origin":"native_receiver","format":"L16","channels":2,"sample_rate":96000,)"
      R"("frames":"","gaps_before":[{"reason":"run_or_epoch_changed","frames":null}])";
  const std::vector<TextCase> cases = {
      {R"({"gaps_before":[],"frames":"x","sample_rate":48000,"channels":1,"format":"L24","origin":"software_listener","kind":"pcm"})",
       ""},
      {"{" + members + R"(,"kind":"pcm"})", ""},
      {R"({"kind":"pcm","origin":"native_receiver","format":"L16","channels":2,"sample_rate":1,"frames":"1"})",
       "missing field `gaps_before`"},
      {R"({"kind":"pcm","frames":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"pcm","channels":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"pcm","channels":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"pcm","gaps_before":[{"reason":"run_or_epoch_changed"}]})",
       "missing field `frames`"},
      {R"({"kind":"pcm","gaps_before":[{"frames":null}]})", "missing field `reason`"},
      {R"({"kind":"pcm","gaps_before":[{"reason":"x","frames":null,"first_sample_position":null}]})",
       "unknown field `first_sample_position`, expected `reason` or `frames`"},
      {R"({"kind":"pcm","origin":"Native_receiver"})",
       "unknown variant `Native_receiver`, expected `native_receiver` or `software_listener`"},
      {R"({"kind":"pcm","bits":24})",
       "unknown field `bits`, expected one of `origin`, `format`, `channels`, `sample_rate`, "
       "`frames`, `gaps_before`"},
      {R"({"kind":"flac"})",
       "unknown variant `flac`, expected one of `pcm`, `am824_wire`, `original_radio`"},
      {R"({"kind":"original_radio","codec":"mp3","declared_sample_rate":44100,"declared_channels":2,"original_bytes":"1","units":"1","end_reason":"stop","dependencies":"resolved"})",
       "unknown variant `resolved`, expected `unresolved`"},
      {R"({"kind":"original_radio","codec":"mp3","declared_sample_rate":44100,"declared_channels":2,"original_bytes":"1","units":"1","end_reason":"halt","dependencies":"unresolved"})",
       "unknown variant `halt`, expected one of `extent_limit`, `stop`, `disconnect`, "
       "`end_of_stream`, `epoch_changed`"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(value_error<store::SegmentMedia>(c.text), c.error) << c.text;
  // A repeated tag is seen only in the text: a value tree keeps one member per name.
  EXPECT_EQ(common::read_json_text<store::SegmentMedia>(R"({"kind":"pcm","kind":"pcm"})").error(),
            "duplicate field `kind` at line 1 column 20");
  // Any order reads the same as the written order.
  const auto reordered = common::read_json_value<store::SegmentMedia>(
      nlohmann::json::parse("{" + members + R"(,"kind":"pcm"})"));
  const auto written = common::read_json_value<store::SegmentMedia>(
      nlohmann::json::parse(R"({"kind":"pcm",)" + members + "}"));
  ASSERT_TRUE(reordered && written);
  EXPECT_EQ(*reordered, *written);
  EXPECT_EQ(compact(*written), R"({"kind":"pcm",)" + members + "}");
  EXPECT_EQ(common::dump_json_value(common::to_json_value(*written)),
            R"({"channels":2,"format":"L16","frames":"","gaps_before":[{"frames":null,)"
            R"("reason":"run_or_epoch_changed"}],"kind":"pcm","origin":"native_receiver",)"
            R"("sample_rate":96000})");
}

std::vector<Row> fixture_rows() {
  const auto page = nlohmann::json::parse(read_fixture("rows.compact.json"));
  std::vector<Row> rows;
  for (const nlohmann::json& row : page["rows"]) {
    auto read = read_row(row);
    if (!read) throw std::runtime_error(read.error());
    rows.push_back(std::move(*read));
  }
  return rows;
}

TEST(ArchivePageRows, BothFormsEqualTheIndependentWriter) {
  const std::vector<Row> rows = fixture_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].programme);
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  ASSERT_TRUE(write_rows_member(w, rows));
  w.end_object();
  EXPECT_EQ(text, read_fixture("rows.compact.json"));
  nlohmann::json page = nlohmann::json::object();
  put_rows_value(page, rows);
  EXPECT_EQ(common::dump_json_value(page), read_fixture("rows.value.json"));
  if (logger_fixtures::python_available()) {
    EXPECT_TRUE(
        logger_fixtures::python_reads_without_duplicates({text, common::dump_json_value(page)}));
  }

  std::string empty;
  common::StringSink empty_sink(empty);
  common::JsonWriter e(empty_sink);
  e.begin_object();
  e.key("schema_version").u64(1);
  ASSERT_TRUE(write_rows_member(e, {}));
  e.end_object();
  EXPECT_EQ(empty, R"({"schema_version":1,"rows":[]})");
}

TEST(SegmentCopyRecords, ReadersOfTheCopyAndExportRecords) {
  EXPECT_TRUE(read_assets(R"([{"path":"a","bytes":1,"sha256":"x"}])"));
  EXPECT_EQ(read_assets(R"([{"path":"a","bytes":-1,"sha256":"x"}])").error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 23");
  const char* identity =
      R"({"dev":1,"ino":2,"bytes":3,"mtime":-5,"mtime_ns":0,"ctime":-1,"ctime_ns":-2})";
  const auto copy = read_copy_identity(identity);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->mtime, -5);
  EXPECT_TRUE(read_identity(identity));
  EXPECT_EQ(read_copy_identity(R"({"dev":1,"ino":2,"bytes":-3})").error(),
            "invalid value: integer `-3`, expected u64 at line 1 column 27");
  EXPECT_EQ(read_copy_identity("[]").error(),
            "invalid length 0, expected struct CopyIdentity with 7 elements at line 1 column 2");
  EXPECT_EQ(read_identity("[]").error(),
            "invalid length 0, expected struct Identity with 7 elements at line 1 column 2");

  const auto request = read_request(
      R"({"source_id":"s","engine_run":"r","pcm_epoch":"0","first_sample_position":"5","frames":"9"})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->container, model::OutputContainer::Auto);
  nlohmann::json master = nlohmann::json::object();
  put_request_value(master, *request);
  EXPECT_EQ(common::dump_json_value(master),
            R"({"request":{"container":"auto","engine_run":"r","first_sample_position":"5",)"
            R"("frames":"9","pcm_epoch":"0","source_id":"s"}})");
  for (const char* epoch : {"\"007\"", "\"+7\"", "7"}) {
    const std::string domain = std::string(R"({"source_id":"s","engine_run":"r","pcm_epoch":)") +
                               epoch + R"(,"format":"L24","channels":2,"sample_rate":48000})";
    EXPECT_FALSE(read_native_domain(domain)) << epoch;
    const std::string req = std::string(R"({"source_id":"s","engine_run":"r","pcm_epoch":)") +
                            epoch + R"(,"first_sample_position":"5","frames":"9"})";
    EXPECT_FALSE(read_request(req)) << epoch;
  }
  EXPECT_TRUE(
      read_native_domain(
          R"({"source_id":"s","engine_run":"r","pcm_epoch":"007","format":"L24","channels":2,"sample_rate":48000})")
          .error()
          .starts_with("invalid canonical counter"));
  const auto domain = read_native_domain(
      R"({"source_id":"s","engine_run":"r","pcm_epoch":"0","format":"L24","channels":2,"sample_rate":48000})");
  ASSERT_TRUE(domain) << domain.error();
  put_native_domain_value(master, *domain);
  EXPECT_EQ(common::dump_json_value(master["domain"]),
            R"({"channels":2,"engine_run":"r","format":"L24","pcm_epoch":"0","sample_rate":48000,)"
            R"("source_id":"s"})");

  const std::string geometry =
      R"({"format":"wav","pcm_format":"L16","channels":2,"sample_rate":48000,"frames":"1",)"
      R"("header_bytes":"44","payload_bytes":"4","bytes":"48","verified_input_bytes":"4"})";
  EXPECT_TRUE(read_geometry(geometry));
  std::string eight = geometry;
  eight.erase(eight.find(R"(,"verified_input_bytes":"4")"), 27);
  EXPECT_EQ(read_geometry(eight).error(),
            "missing field `verified_input_bytes` at line 1 column 134");
  std::string extra = geometry;
  extra.insert(extra.size() - 1, R"(,"bits":16)");
  EXPECT_TRUE(read_geometry(extra).error().starts_with("unknown field `bits`"));
}

TEST(SegmentTransferRecords, ValueTreesAndCompactForms) {
  const Geometry geometry{.format = OutputContainer::Bwf,
                          .pcm_format = store::PcmSampleFormat::L24,
                          .channels = 2,
                          .sample_rate = 48000,
                          .frames = 1,
                          .header_bytes = 44,
                          .payload_bytes = 6,
                          .bytes = 50,
                          .verified_input_bytes = 6};
  const OutputInfo info{.schema_version = 1,
                        .selection = nlohmann::json{{"first_frame", "0"}, {"frames", "1"}},
                        .geometry = geometry,
                        .sha256 = std::string(64, 'e')};
  const nlohmann::json value = output_info_value(info);
  std::vector<std::string> order;
  for (const auto& [key, _] : value.items()) order.push_back(key);
  // Byte order of the names: "sample_time" sorts before "schema_version".
  EXPECT_EQ(order,
            (std::vector<std::string>{"geometry", "sample_time", "schema_version", "selection",
                                      "sha256", "source_verification", "transformation"}));
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_array();
  const SelectionWriter selection = [](common::JsonWriter& sw) {
    sw.begin_object().key("frames").string("1").end_object();
    return sw.status();
  };
  ASSERT_TRUE(write_output_info_compact(w, info, selection));
  ASSERT_TRUE(write_output_info_compact(w, info, selection));
  w.end_array();
  const std::string one =
      R"({"schema_version":1,"selection":{"frames":"1"},"geometry":{"format":"bwf",)"
      R"("pcm_format":"L24","channels":2,"sample_rate":48000,"frames":"1","header_bytes":"44",)"
      R"("payload_bytes":"6","bytes":"50","verified_input_bytes":"6"},"sha256":")" +
      std::string(64, 'e') +
      R"(","transformation":"original_pcm_no_conversion","source_verification":)"
      R"("node_checksum_verified_originals_not_live_audio","sample_time":"unknown"})";
  EXPECT_EQ(text, "[" + one + "," + one + "]");
  // A refusing selection writer ends the record.
  std::string refused_text;
  common::StringSink refused_sink(refused_text);
  common::JsonWriter r(refused_sink);
  const auto refused = write_output_info_compact(r, info, [](common::JsonWriter&) {
    return common::IoResult<void>(common::io_failure(common::other_io_error("full")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "full");

  EXPECT_EQ(common::dump_json_value(clip_info_value(ClipInfo{.schema_version = 2,
                                                             .selection = nullptr,
                                                             .bytes = 48,
                                                             .sha256 = "d",
                                                             .format = store::PcmSampleFormat::L16,
                                                             .channels = 1,
                                                             .sample_rate = 44100,
                                                             .node_checksum_verified = true})),
            R"({"bytes":"48","channels":1,"format":"L16","node_checksum_verified":true,)"
            R"("sample_rate":44100,"schema_version":2,"selection":null,"sha256":"d"})");
  EXPECT_EQ(common::dump_json_value(chunk_info_value(ChunkInfo{65536, 100, "c"})),
            R"({"bytes":100,"offset":"65536","sha256":"c"})");
  nlohmann::json job = nlohmann::json::object();
  put_content_value(job, std::nullopt);
  EXPECT_EQ(common::dump_json_value(job), R"({"content":null})");
  put_content_value(job, store::ContentIdentity{5, "f"});
  EXPECT_EQ(common::dump_json_value(job), R"({"content":{"bytes":5,"sha256":"f"}})");
}

TEST(SegmentTransferRecords, ResultProjection) {
  EXPECT_TRUE(project_transfer_result(nullptr, false).is_null());
  const nlohmann::json of_array = project_transfer_result(nlohmann::json::array({1}), false);
  ASSERT_TRUE(of_array.is_object());
  for (const auto& [key, value] : of_array.items()) EXPECT_TRUE(value.is_null()) << key;
  EXPECT_EQ(of_array.size(), 9u);
  const nlohmann::json document = {{"schema_version", 1},
                                   {"format", "L16"},
                                   {"channels", 2},
                                   {"sha256", "x"},
                                   {"transformation", "t"}};
  EXPECT_EQ(common::dump_json_value(project_transfer_result(document, false)),
            R"({"bytes":null,"first_frame":null,"format":"L16","frames":null,)"
            R"("recording_ref":null,"schema_version":1,"sha256":"x","source_verification":null,)"
            R"("transformation":"t"})");
  nlohmann::json clip = document;
  clip["selection"] = {{"recording_ref", "r"}, {"frames", 4}, {"purpose", "p"}};
  EXPECT_EQ(common::dump_json_value(project_transfer_result(clip, true)),
            R"({"bytes":null,"channels":2,"first_frame":null,"format":"L16","frames":4,)"
            R"("node_checksum_verified":null,"purpose":"p","recording_ref":"r",)"
            R"("sample_rate":null,"schema_version":1,"sha256":"x"})");
}

TEST(SegmentTransferRecords, MembersForOtherWriters) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  write_origin_member(w, store::PcmOrigin::SoftwareListener);
  write_completion_clock_member(
      w, store::CompletionClock{.version = 1, .identity = {}, .monotonic_ns = {}});
  ASSERT_TRUE(write_recordings_member(w, {}));
  w.end_object();
  EXPECT_TRUE(text.starts_with(R"({"origin":"software_listener","completion_clock":{"version":1,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"recordings":[]})")) << text;
}

TEST(SegmentSummaryView, MembersOfACapturedAndASoftwareSegment) {
  auto manifest = read_segment_manifest(read_fixture("manifest_captured.record.json"));
  ASSERT_TRUE(manifest);
  manifest->programme.reset();
  const auto view = segment_summary_to_value(
      segment_summary_of(*manifest, "metadata_checked", "present", std::nullopt));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->size(), 20u);
  EXPECT_EQ((*view)["gaps_before"][1], (nlohmann::json{{"reason", "format_or_channels_changed"},
                                                       {"frames", nullptr},
                                                       {"first_sample_position", nullptr}}));
  EXPECT_FALSE(view->contains("version"));
  EXPECT_FALSE(view->contains("retention"));

  auto software = read_segment_manifest(read_fixture("manifest_software.record.json"));
  ASSERT_TRUE(software);
  const auto software_view = segment_summary_to_value(
      segment_summary_of(*software, "metadata_checked", "present", "restored"));
  ASSERT_TRUE(software_view);
  EXPECT_FALSE(software_view->contains("engine_run"));
  EXPECT_EQ((*software_view)["producer"]["ogg_serial"], 42);
  EXPECT_EQ((*software_view)["restoration"], "restored");
}

}  // namespace
}  // namespace logger
