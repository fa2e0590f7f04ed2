#include "logger/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "logger/segment_fixtures.hpp"

namespace logger {
namespace {

using logger_fixtures::read_fixture;

constexpr std::string_view kCapturedId = "0123456789abcdef0123456789abcdef-0000000000000001";
constexpr std::string_view kGeneral = "unsupported or invalid archive manifest";

SegmentManifest fixture_manifest(const std::string& name) {
  auto manifest = read_segment_manifest(read_fixture("manifest_" + name + ".record.json"));
  if (!manifest) throw std::runtime_error(manifest.error());
  return *manifest;
}

SegmentManifest captured() {
  return fixture_manifest("captured");
}

// The captured fixture without its programme, as a plain source recording.
SegmentManifest plain() {
  SegmentManifest m = captured();
  m.programme.reset();
  return m;
}

void set_geometry(SegmentManifest& m, std::uint64_t rate, std::uint64_t frames,
                  std::uint64_t channels, store::PcmSampleFormat format) {
  m.sample_rate = rate;
  m.frames = frames;
  m.channels = channels;
  m.format = format;
  m.pcm_encoding = format == store::PcmSampleFormat::L24 ? "S24LE" : "S16LE";
  const std::uint64_t data = frames * channels * (format == store::PcmSampleFormat::L24 ? 3 : 2);
  m.bytes = 44 + data + data % 2;
  m.first_sequence_frame_offset = 0;
}

std::expected<void, std::string> accept_any_timing(const store::HeldRecord&, std::uint64_t) {
  return {};
}
std::expected<void, std::string> accept_any_clock(const store::CompletionClock&,
                                                  const store::HeldRecord&) {
  return {};
}
bool lineage_fits(const store::Evidence&) {
  return false;
}

const ManifestNeighbourChecks kAccepting{.check_observer_timing = accept_any_timing,
                                         .check_completion_clock = accept_any_clock,
                                         .segment_lineage_unfit = lineage_fits};

void add_observer_clock(SegmentManifest& m) {
  m.observer_timing = store::HeldRecord{
      common::json_node_from_value(nlohmann::json{{"version", 1}, {"first", 1}, {"last", 2}})};
  m.completion_clock = store::CompletionClock{.version = 1, .identity = {}, .monotonic_ns = 9};
}

store::Evidence lineage_of(const SegmentManifest& m) {
  store::Evidence e;
  e.schema_version = 1;
  e.output_definition = store::OutputDefinition{
      .source_id = m.source_id,
      .engine_run = m.engine_run,
      .pcm_epoch = m.pcm_epoch,
      .first_delivery_sample = m.first_sample_position,
      .output = m.programme ? store::OutputKind::ProgrammeUnsupported : store::OutputKind::Pcm,
      .format = m.format,
      .channels = static_cast<std::uint16_t>(m.channels),
      .sample_rate = static_cast<std::uint32_t>(m.sample_rate)};
  e.total_frames = m.frames;
  e.spans.push_back(store::Span{.file_frame_start = 0,
                                .frames = 100,
                                .delivery_sample_start = m.first_sample_position,
                                .source = {store::SourceKnowledgeUnknown{}}});
  e.spans.push_back(
      store::Span{.file_frame_start = 100,
                  .frames = m.frames - 100,
                  .delivery_sample_start = m.first_sample_position + 100,
                  .source = {store::SourceKnowledgeOrdered{.binding_id = std::string(32, 'c'),
                                                           .declaration_revision = 2,
                                                           .timing_epoch = 4,
                                                           .first_source_frame = 1000,
                                                           .ssrc = 77,
                                                           .payload_type = 97,
                                                           .discontinuity_at_start = true}}});
  return e;
}

struct ValidationCase {
  const char* name;
  std::function<void(SegmentManifest&)> change;
  std::string_view error;  // empty: valid
  std::string_view expected_id = kCapturedId;
  const ManifestNeighbourChecks* checks = nullptr;  // the stand-ins by default
};

TEST(SegmentManifestValidation, EdgeCasesInTheirOrder) {
  const std::vector<ValidationCase> cases = {
      {"the captured fixture", [](SegmentManifest&) {}, ""},
      {"the plain fixture", [](SegmentManifest& m) { m.programme.reset(); }, ""},
      {"96 kHz for 60 s",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 96000, 5760000, 2, store::PcmSampleFormat::L24);
       },
       ""},
      {"96 kHz one frame more",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 96000, 5760001, 2, store::PcmSampleFormat::L24);
       },
       kGeneral},
      {"no frames",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 48000, 0, 2, store::PcmSampleFormat::L24);
       },
       kGeneral},
      {"one L24 frame is 48 bytes",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 48000, 1, 1, store::PcmSampleFormat::L24);
       },
       ""},
      {"one L16 frame is 46 bytes",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 48000, 1, 1, store::PcmSampleFormat::L16);
       },
       ""},
      {"a padded length one byte short",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 48000, 1, 1, store::PcmSampleFormat::L24);
         m.bytes = 47;
       },
       kGeneral},
      {"offset 440 at 44.1 kHz",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 44100, 100, 2, store::PcmSampleFormat::L16);
         m.first_sequence_frame_offset = 440;
       },
       ""},
      {"offset 441 at 44.1 kHz",
       [](auto& m) {
         m.programme.reset();
         set_geometry(m, 44100, 100, 2, store::PcmSampleFormat::L16);
         m.first_sequence_frame_offset = 441;
       },
       kGeneral},
      {"offset 479 at 48 kHz", [](auto& m) { m.first_sequence_frame_offset = 479; }, ""},
      {"offset 480 at 48 kHz", [](auto& m) { m.first_sequence_frame_offset = 480; }, kGeneral},
      {"the last date",
       [](auto& m) {
         m.host_observed_unix_ms = 8640000000000000;
         m.retention.reset();
       },
       ""},
      {"past the last date",
       [](auto& m) {
         m.host_observed_unix_ms = 8640000000000001;
         m.retention.reset();
       },
       kGeneral},
      {"no wall clock in version 1", [](auto& m) { m.host_observed_unix_ms = 0; }, kGeneral},
      {"no wall clock in version 2",
       [](auto& m) {
         m.host_observed_unix_ms = 0;
         m.version = 2;
         add_observer_clock(m);
       },
       "", kCapturedId, &kAccepting},
      {"version 2 under the stand-in timing check",
       [](auto& m) {
         m.version = 2;
         add_observer_clock(m);
       },
       kGeneral},
      {"version 2 without its completion clock",
       [](auto& m) {
         m.version = 2;
         add_observer_clock(m);
         m.completion_clock.reset();
       },
       kGeneral, kCapturedId, &kAccepting},
      {"version 1 with an observer clock", [](auto& m) { add_observer_clock(m); }, kGeneral,
       kCapturedId, &kAccepting},
      {"an upper-case expected id",
       [](auto& m) {
         m.segment_id = "0123456789ABCDEF0123456789abcdef-0000000000000001";
         m.audio_file = m.segment_id + ".wav";
       },
       kGeneral, "0123456789ABCDEF0123456789abcdef-0000000000000001"},
      {"the hyphen elsewhere",
       [](auto& m) {
         m.segment_id = "0123456789abcdef0123456789abcde-f0000000000000001";
         m.audio_file = m.segment_id + ".wav";
       },
       kGeneral, "0123456789abcdef0123456789abcde-f0000000000000001"},
      {"another expected id", [](auto&) {}, kGeneral,
       "0123456789abcdef0123456789abcdef-0000000000000002"},
      {"an audio file of another name",
       [](auto& m) { m.audio_file = std::string(kCapturedId) + ".WAV"; }, kGeneral},
      {"no run in version 1", [](auto& m) { m.engine_run.clear(); }, kGeneral},
      {"a source of 257 bytes", [](auto& m) { m.source_id = std::string(257, 's'); }, kGeneral},
      {"a source with a tab", [](auto& m) { m.source_id = "src\t1"; }, kGeneral},
      {"a programme of another channel count",
       [](auto& m) {
         m.programme->channels = {3};
         m.programme->layout = common::ChannelLayout::Mono;
       },
       kGeneral},
      {"a programme on a 65-channel source", [](auto& m) { m.programme->source_channels = 65; },
       kGeneral},
      {"an encoding of the other format", [](auto& m) { m.pcm_encoding = "S16LE"; }, kGeneral},
      {"an upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'A'); }, kGeneral},
      {"a concealed frame", [](auto& m) { m.concealed_frames_archived = 1; }, kGeneral},
      {"an excluded count", [](auto& m) { m.excluded_concealed_frames = 0; }, kGeneral},
      {"an incomplete segment", [](auto& m) { m.complete = false; }, kGeneral},
      {"another durability statement", [](auto& m) { m.durability = "fsync"; }, kGeneral},
      {"the software capture point", [](auto& m) { m.capture_point = "listener_post_decode_pcm"; },
       kGeneral},
      {"three gaps",
       [](auto& m) {
         m.gaps_before.push_back({"sample_rate_changed", {}, {}});
       },
       ""},
      {"four valid gaps",
       [](auto& m) {
         m.gaps_before.push_back({"sample_rate_changed", {}, {}});
         m.gaps_before.push_back({"run_or_epoch_changed", {}, {}});
       },
       kGeneral},
      {"a gap one frame short", [](auto& m) { m.gaps_before[0].frames = 479; },
       kInvalidArchiveGapRange},
      {"a gap of no frames",
       [](auto& m) {
         m.gaps_before[0] = {"uncommitted_or_missing_pcm", 0, 96000};
       },
       kInvalidArchiveGapRange},
      {"a missing gap without its start",
       [](auto& m) { m.gaps_before[0].first_sample_position.reset(); }, kInvalidArchiveGapRange},
      {"a gap that overflows",
       [](auto& m) {
         m.gaps_before[0] = {"missing_or_dropped_pcm", 2,
                             std::numeric_limits<std::uint64_t>::max()};
       },
       kInvalidArchiveGapRange},
      {"an uncertain gap with 0 frames", [](auto& m) { m.gaps_before[1].frames = 0; },
       kInvalidUncertainArchiveGap},
      {"an uncertain gap with a start", [](auto& m) { m.gaps_before[1].first_sample_position = 5; },
       kInvalidUncertainArchiveGap},
      {"an unknown gap reason", [](auto& m) { m.gaps_before[1].reason = "Sample_rate_changed"; },
       kUnsupportedArchiveGapReason},
      {"the reason before the range", [](auto& m) { m.gaps_before[0].reason = "lost"; },
       kUnsupportedArchiveGapReason},
      {"modification nanoseconds 1000000000",
       [](auto& m) { m.retention->audio_mtime_nsec = 1000000000; }, kInvalidArchiveOwnership},
      {"modification nanoseconds -1", [](auto& m) { m.retention->audio_mtime_nsec = -1; },
       kInvalidArchiveOwnership},
      {"change nanoseconds -1", [](auto& m) { m.retention->audio_ctime_nsec = -1; },
       kInvalidArchiveOwnership},
      {"no inode", [](auto& m) { m.retention->audio_ino = 0; }, kInvalidArchiveOwnership},
      {"an upper-case owner", [](auto& m) { m.retention->owner = std::string(32, 'F'); },
       kInvalidArchiveOwnership},
      {"completed before it was observed",
       [](auto& m) { m.retention->completed_unix_ms = m.host_observed_unix_ms - 1; },
       kInvalidArchiveOwnership},
      {"no retention", [](auto& m) { m.retention.reset(); }, ""},
      {"lineage under the stand-in lineage check",
       [](auto& m) {
         m.programme.reset();
         m.version = 5;
         m.source_lineage = lineage_of(m);
       },
       kGeneral},
      {"matching lineage",
       [](auto& m) {
         m.programme.reset();
         m.version = 5;
         m.source_lineage = lineage_of(m);
       },
       "", kCapturedId, &kAccepting},
      {"lineage of another run",
       [](auto& m) {
         m.programme.reset();
         m.version = 5;
         m.source_lineage = lineage_of(m);
         m.source_lineage->output_definition.engine_run = "run-8";
       },
       kGeneral, kCapturedId, &kAccepting},
      {"lineage in version 1",
       [](auto& m) {
         m.programme.reset();
         m.source_lineage = lineage_of(m);
       },
       kGeneral, kCapturedId, &kAccepting},
  };
  for (const ValidationCase& c : cases) {
    SegmentManifest m = captured();
    c.change(m);
    const auto result = c.checks ? validate_segment_manifest(m, c.expected_id, *c.checks)
                                 : validate_segment_manifest(m, c.expected_id);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      EXPECT_EQ(result.error().kind(), common::IoErrorKind::InvalidData) << c.name;
    }
  }
}

TEST(SegmentManifestValidation, SoftwareProducers) {
  constexpr std::string_view kSoftwareId = "fedcba9876543210fedcba9876543210-00000000000000ff";
  const std::vector<ValidationCase> cases = {
      {"the software fixture", [](SegmentManifest&) {}, ""},
      {"an Ogg producer of one channel",
       [](auto& m) { set_geometry(m, 48000, 960, 1, store::PcmSampleFormat::L16); }, kGeneral},
      {"an Ogg producer at 44.1 kHz",
       [](auto& m) { set_geometry(m, 44100, 960, 2, store::PcmSampleFormat::L16); }, kGeneral},
      {"a software L24 segment",
       [](auto& m) { set_geometry(m, 48000, 960, 2, store::PcmSampleFormat::L24); }, kGeneral},
      {"version 4 without media", [](auto& m) { m.version = 4; }, kGeneral},
      {"a run beside the producer", [](auto& m) { m.engine_run = "run"; }, kGeneral},
      {"an epoch other than the fetch", [](auto& m) { m.pcm_epoch = 4; }, kGeneral},
      {"no wall clock without an observer clock", [](auto& m) { m.host_observed_unix_ms = 0; },
       kGeneral},
      {"no wall clock with an observer clock",
       [](auto& m) {
         m.host_observed_unix_ms = 0;
         add_observer_clock(m);
       },
       "", kSoftwareId, &kAccepting},
      {"the captured statements",
       [](auto& m) { m.engine_corrections = "not_reported_by_pcm_interface"; }, kGeneral},
  };
  for (const ValidationCase& c : cases) {
    SegmentManifest m = fixture_manifest("software");
    c.change(m);
    const auto result = c.checks ? validate_segment_manifest(m, kSoftwareId, *c.checks)
                                 : validate_segment_manifest(m, kSoftwareId);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST(SegmentManifestDecoding, ObjectsOnlyWithTheRecordReadersTexts) {
  const std::string record = read_fixture("manifest_captured.record.json");
  // The same manifest from text, bytes and a value, whatever the member order.
  const auto from_text = read_segment_manifest(record);
  ASSERT_TRUE(from_text) << from_text.error();
  const auto from_value = read_segment_manifest(nlohmann::json::parse(record));
  ASSERT_TRUE(from_value) << from_value.error();
  const std::string sorted = read_fixture("manifest_captured.json");
  const auto from_bytes = read_segment_manifest(
      std::span(reinterpret_cast<const std::uint8_t*>(sorted.data()), sorted.size() - 1));
  ASSERT_TRUE(from_bytes) << from_bytes.error();
  EXPECT_EQ(manifest_record_bytes(*from_value), record);
  EXPECT_EQ(manifest_record_bytes(*from_bytes), record);

  nlohmann::json with_kind = nlohmann::json::parse(record);
  with_kind["media_kind"] = "am824_wire";
  const auto refused = read_segment_manifest(with_kind);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("unknown field `media_kind`, expected one of "
                                  "`programme`, `version`, `segment_id`"))
      << refused.error();

  nlohmann::json no_run = nlohmann::json::parse(record);
  no_run.erase("engine_run");
  const auto decoded = read_segment_manifest(no_run);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->engine_run, "");
  EXPECT_EQ(validate_segment_manifest(*decoded, kCapturedId).error().message(), kGeneral);

  EXPECT_EQ(read_segment_manifest(nlohmann::json::array({1})).error(),
            "invalid type: sequence, expected struct Manifest");
  EXPECT_EQ(read_segment_manifest(std::string_view(R"({"version":1,"version":2})")).error(),
            "duplicate field `version` at line 1 column 22");
  nlohmann::json no_sha = nlohmann::json::parse(record);
  no_sha.erase("sha256");
  EXPECT_EQ(read_segment_manifest(no_sha).error(), "missing field `sha256`");
  nlohmann::json wide_version = nlohmann::json::parse(record);
  wide_version["version"] = 4294967296;
  EXPECT_EQ(read_segment_manifest(wide_version).error(),
            "invalid value: integer `4294967296`, expected u32");
  nlohmann::json bad_format = nlohmann::json::parse(record);
  bad_format["format"] = "L32";
  EXPECT_EQ(read_segment_manifest(bad_format).error(),
            "unknown variant `L32`, expected `L16` or `L24`");
}

TEST(SegmentManifestEncoding, BothFormsEqualTheIndependentWriter) {
  for (const std::string name : {"captured", "software"}) {
    SCOPED_TRACE(name);
    const SegmentManifest m = fixture_manifest(name);
    EXPECT_EQ(manifest_record_bytes(m), read_fixture("manifest_" + name + ".record.json"));
    EXPECT_EQ(manifest_digest(m), read_fixture("manifest_" + name + ".sha256"));
    const auto file = encode_manifest_file(m);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(*file, read_fixture("manifest_" + name + ".json"));
    // The digest is of the record bytes, never of the file.
    EXPECT_NE(manifest_digest(m), common::sha256_hex(*file));
  }
}

TEST(SegmentManifestEncoding, FileNamesAnEmptyRunInCapturedVersions) {
  SegmentManifest m = plain();
  m.engine_run.clear();
  EXPECT_EQ(manifest_record_bytes(m).find("engine_run"), std::string::npos);
  EXPECT_NE(encode_manifest_file(m)->find(R"("engine_run":"")"), std::string::npos);
}

TEST(SegmentManifestEncoding, FileEnvelopeIsInclusiveOf65535Bytes) {
  SegmentManifest m = plain();
  const std::size_t base = encode_manifest_file(m)->size() - 1;
  m.source_id += std::string(65535 - base, 's');
  const auto largest = encode_manifest_file(m);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65536u);
  EXPECT_EQ(largest->back(), '\n');
  m.source_id += "s";
  const auto refused = encode_manifest_file(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kMetadataEnvelopeExceeded);
}

TEST(SegmentManifestEncoding, PythonReadsEveryFileWithoutDuplicates) {
  if (!logger_fixtures::python_available()) GTEST_SKIP() << "python3 is not available";
  std::vector<std::string> texts;
  for (const std::string name : {"captured", "software"}) {
    SegmentManifest m = fixture_manifest(name);
    texts.push_back(*encode_manifest_file(m));
    texts.push_back(manifest_record_bytes(m));
    m.retention.reset();
    add_observer_clock(m);
    texts.push_back(*encode_manifest_file(m));
  }
  EXPECT_TRUE(logger_fixtures::python_reads_without_duplicates(texts));
  EXPECT_FALSE(logger_fixtures::python_reads_without_duplicates({R"({"a":1,"a":2})"}));
}

TEST(SegmentManifestOperations, AcceptDigestedManifest) {
  const std::string good = read_fixture("manifest_captured.sha256");
  EXPECT_TRUE(accept_digested_manifest(captured(), good));
  for (const std::string& digest :
       {std::string(64, '0'), std::string(64, 'A'), good.substr(0, 63), good + "0"})
    EXPECT_FALSE(accept_digested_manifest(captured(), digest)) << digest;
  SegmentManifest broken = captured();
  broken.gaps_before[0].frames = 1;
  EXPECT_FALSE(accept_digested_manifest(broken, good));
}

TEST(SegmentManifestOperations, LineageSpanLinks) {
  SegmentManifest m = plain();
  m.version = 5;
  m.source_lineage = lineage_of(m);
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(lineage_span_link(m, a, b, 1).error(), kLineageLinkManifestInvalid);  // stand-in
  const auto link = lineage_span_link(m, a, b, 1, kAccepting);
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->context_sha256, a);
  EXPECT_EQ((*link)->manifest_sha256, b);
  EXPECT_EQ((*link)->wav_sha256, m.sha256);
  EXPECT_EQ((*link)->source_ticks, (export_jobs::FrameRange{1000, 1000 + m.frames - 100}));
  EXPECT_EQ((*link)->file_frame_offset, 100u);
  EXPECT_EQ((*link)->original_container_bytes, m.bytes);
  EXPECT_TRUE((*link)->discontinuity_at_start);
  ASSERT_TRUE((*link)->domain.coordinates);
  EXPECT_EQ((*link)->domain.coordinates->ssrc, 77u);
  EXPECT_TRUE((*link)->domain.is_l24);

  EXPECT_EQ(lineage_span_link(m, a, b, 0, kAccepting).value(), std::nullopt);  // unknown source
  EXPECT_EQ(lineage_span_link(m, a, b, 2, kAccepting).value(), std::nullopt);  // past the spans
  EXPECT_EQ(lineage_span_link(m, std::string(64, '0'), b, 1, kAccepting).error(),
            kLineageLinkDigestInvalid);
  EXPECT_EQ(lineage_span_link(m, a, "B", 1, kAccepting).error(), kLineageLinkDigestInvalid);
  SegmentManifest overflowing = m;
  std::get<store::SourceKnowledgeOrdered>(overflowing.source_lineage->spans[1].source.variant)
      .first_source_frame = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(lineage_span_link(overflowing, a, b, 1, kAccepting).error(), kLineageLinkRangeOverflow);
  SegmentManifest without = plain();
  EXPECT_EQ(lineage_span_link(without, a, b, 0, kAccepting).value(), std::nullopt);
}

}  // namespace
}  // namespace logger
