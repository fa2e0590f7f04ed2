#include "logger/raw_container.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "logger/manifest.hpp"
#include "logger/wav.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace logger {
namespace {

constexpr std::string_view kRawOwner = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kRawSegment = "0123456789abcdef0123456789abcdef-0000000000000001";

std::string raw_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RawContainerHeader, BytesAreFixed) {
  const auto h = build_raw_container_header({64, 0x0102030405060708ULL, 9});
  const std::uint8_t expected[40] = {'T', 'O', 'L', 'V', '8', '2', '4', 0, 0,    0,    0, 1, 0, 0,
                                     0,   64,  0,   0,   0,   64,  0,   0, 0xBB, 0x80, 1, 2, 3, 4,
                                     5,   6,   7,   8,   0,   0,   0,   0, 0,    0,    0, 9};
  EXPECT_EQ(std::memcmp(h.data(), expected, 40), 0);
  for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(h[i], 0) << i;
}

RawRecordHeader packet(std::uint32_t channels, std::uint32_t frames) {
  RawRecordHeader h;
  h.kind = 1;
  h.wire_frames = frames;
  h.payload_length = channels * frames * 4;
  h.record_length = h.payload_length + 64;
  h.rtp_sequence = 7;
  h.rtp_timestamp = 480;
  h.delivered_frame_ordinal = 1000;
  h.host_monotonic_ns = 5;
  h.raw_epoch = 3;
  return h;
}

RawRecordHeader event_record(std::uint16_t flags) {
  RawRecordHeader h;
  h.kind = 2;
  h.flags = flags;
  h.record_length = 64;
  h.delivered_frame_ordinal = 1000;
  h.host_monotonic_ns = 5;
  h.known_archive_missing_frames = (flags & 2) ? 12 : 0;
  h.known_transport_missing_frames = (flags & 4) ? 3 : 0;
  h.raw_epoch = 3;
  return h;
}

// The record followed by its payload (zeros), as the available bytes of a container.
std::vector<std::uint8_t> with_payload(const RawRecordHeader& h) {
  const auto head = encode_raw_record_header(h);
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  bytes.resize(64 + h.payload_length);
  return bytes;
}

TEST(RawRecordCheck, Table) {
  struct Case {
    const char* name;
    RawRecordHeader header;
    std::uint32_t channels;
    std::string_view error;  // empty: valid
  };
  const auto changed = [](RawRecordHeader h, auto&& change) {
    change(h);
    return h;
  };
  const Case cases[] = {
      {"64 channels, 4 frames", packet(64, 4), 64, ""},
      {"64 channels, 6 frames", packet(64, 6), 64, kInvalidRawRecord},
      {"64 channels, 48 frames", packet(64, 48), 64, kInvalidRawRecord},
      {"2 channels, 4 frames", packet(2, 4), 2, ""},
      {"2 channels, 6 frames", packet(2, 6), 2, ""},
      {"2 channels, 48 frames", packet(2, 48), 2, ""},
      {"5 frames", packet(2, 5), 2, kInvalidRawRecord},
      {"odd channel count", packet(2, 4), 3, kShortRawRecord},
      {"66 channels", packet(2, 4), 66, kShortRawRecord},
      {"flags 8", changed(packet(2, 4), [](auto& h) { h.flags = 8; }), 2, kInvalidRawRecord},
      {"boundary flag", changed(packet(2, 4), [](auto& h) { h.flags = 1; }), 2, ""},
      {"reserved set", changed(packet(2, 4), [](auto& h) { h.reserved = 1; }), 2,
       kInvalidRawRecord},
      {"no host time", changed(packet(2, 4), [](auto& h) { h.host_monotonic_ns = 0; }), 2,
       kInvalidRawRecord},
      {"ordinal overflows",
       changed(packet(2, 4), [](auto& h) { h.delivered_frame_ordinal = ~0ULL; }), 2,
       kInvalidRawRecord},
      {"length disagrees", changed(packet(2, 4), [](auto& h) { h.record_length += 4; }), 2,
       kInvalidRawRecord},
      {"flag 1 without count", changed(packet(2, 4), [](auto& h) { h.flags = 2; }), 2,
       kInvalidRawRecord},
      {"count without flag 1",
       changed(packet(2, 4), [](auto& h) { h.known_archive_missing_frames = 4; }), 2,
       kInvalidRawRecord},
      {"count without flag 2",
       changed(packet(2, 4), [](auto& h) { h.known_transport_missing_frames = 4; }), 2,
       kInvalidRawRecord},
      {"event with flag 1", event_record(2), 2, ""},
      {"event with flags 1 and 2", event_record(6), 64, ""},
      {"event without flags", event_record(0), 2, kInvalidRawRecord},
      {"event with RTP timestamp", changed(event_record(1), [](auto& h) { h.rtp_timestamp = 1; }),
       2, kInvalidRawRecord},
      {"event with frames", changed(event_record(1), [](auto& h) { h.wire_frames = 4; }), 2,
       kInvalidRawRecord},
      {"kind 3", changed(event_record(1), [](auto& h) { h.kind = 3; }), 2, kInvalidRawRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = with_payload(c.header);
    auto parsed = parse_raw_record(bytes, c.channels);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, c.header);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), common::IoErrorKind::InvalidData);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // Fewer than 64 bytes, and a payload cut short.
  auto bytes = with_payload(packet(2, 4));
  EXPECT_EQ(parse_raw_record(std::span(bytes).first(63), 2).error().message(), kShortRawRecord);
  EXPECT_EQ(parse_raw_record(std::span(bytes).first(70), 2).error().message(), kInvalidRawRecord);
}

RawIntent valid_intent() {
  RawIntent i;
  i.owner = std::string(kRawOwner);
  i.segment_id = std::string(kRawSegment);
  i.source_id = "aes3-in";
  i.engine_run = "run-1";
  i.capture_generation = 4;
  i.raw_epoch = 9;
  i.physical_channels = 8;
  i.first_ordinal = 100;
  i.planned_frames = 480000;
  i.planned_bytes = kRawMaxContainerBytes;
  i.planned_records = kRawMaxRecords;
  i.host_observed_unix_ms = 1700000000000;
  return i;
}

TEST(RawIntentCheck, Table) {
  struct Case {
    const char* name;
    std::function<void(RawIntent&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"valid", [](RawIntent&) {}, true},
      {"version 2", [](RawIntent& i) { i.version = 2; }, false},
      {"kind", [](RawIntent& i) { i.media_kind = "pcm"; }, false},
      {"other owner", [](RawIntent& i) { i.owner = std::string(32, 'a'); }, false},
      {"other segment", [](RawIntent& i) { i.segment_id.back() = '2'; }, false},
      {"empty source", [](RawIntent& i) { i.source_id.clear(); }, false},
      {"256-byte source", [](RawIntent& i) { i.source_id = std::string(256, 's'); }, true},
      {"257-byte source", [](RawIntent& i) { i.source_id = std::string(257, 's'); }, false},
      {"129-byte run", [](RawIntent& i) { i.engine_run = std::string(129, 'r'); }, false},
      {"control in run", [](RawIntent& i) { i.engine_run = "r\x9b"; }, false},
      {"generation 0", [](RawIntent& i) { i.capture_generation = 0; }, false},
      {"65 channels", [](RawIntent& i) { i.physical_channels = 65; }, false},
      {"no frames", [](RawIntent& i) { i.planned_frames = 0; }, false},
      {"frames over 60 s", [](RawIntent& i) { i.planned_frames = 2880001; }, false},
      {"bytes under header", [](RawIntent& i) { i.planned_bytes = 63; }, false},
      {"records over bound", [](RawIntent& i) { i.planned_records = 720122; }, false},
      {"ordinal overflow", [](RawIntent& i) { i.first_ordinal = ~0ULL; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawIntent i = valid_intent();
    c.change(i);
    auto result = validate_raw_intent(i, kRawSegment, kRawOwner);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!result) {
      EXPECT_EQ(result.error().kind(), common::IoErrorKind::InvalidInput);
      EXPECT_EQ(result.error().message(), kInvalidRawIntent);
    }
  }
  // The text reads back as written, members in declared order.
  const std::string text = serialize_raw_intent(valid_intent());
  EXPECT_TRUE(text.starts_with(R"({"version":1,"media_kind":"am824_wire","owner":")"));
  auto read = read_raw_intent(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, valid_intent());
}

RecorderSettings raw_settings(const std::string& root) {
  RecorderSettings s;
  s.enabled = true;
  s.output_path = root;
  s.segment_seconds = 10;
  return s;
}

struct RawOpening {
  std::string root;
  SessionLeaseSlot slot;
  RawCaptureDescription capture{"run-1", 4, 9, 64};
  RawPlan plan{4096, 100};
  ClockObservation clock{123456789, "mapped"};
};

common::IoResult<OpenRawSegment> open_in(RawOpening& o, std::optional<std::string_view> owner,
                                         std::string_view segment, std::string_view source = "aes3",
                                         const RecorderSettings* settings = nullptr) {
  const RecorderSettings s = settings ? *settings : raw_settings(o.root);
  return open_raw_segment(s, owner, o.slot, kRawOwner, source, o.capture, o.plan, o.clock, segment);
}

TEST(RawSegmentOpening, OwnedSegmentsShareOneLease) {
  test_support::TempDir dir;
  RawOpening o;
  o.root = dir / "root";
  ::mkdir(o.root.c_str(), 0700);
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);

  auto first = open_in(o, kRawOwner, kRawSegment);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(o.slot.has_value());
  const std::string lease = o.root + "/.tolvane-session-" + std::string(kRawOwner);
  EXPECT_EQ(::access(lease.c_str(), F_OK), 0);
  // The header on disk is what the manifest's prefix expects, and the digest started with it.
  const std::string container =
      raw_file_text(o.root + "/" + std::string(kRawSegment) + ".am824raw");
  ASSERT_EQ(container.size(), 64u);
  ParsedSegmentManifest parsed(first->manifest);
  auto prefix = media_prefix_of(parsed);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(std::memcmp(container.data(), prefix->header.data(), 64), 0);
  EXPECT_EQ(common::hex_encode_lower(std::span<const std::uint8_t>(first->digest.finish())),
            common::sha256_hex(container));
  EXPECT_EQ(first->manifest.data_file, std::string(kRawSegment) + ".am824raw");
  EXPECT_EQ(first->manifest.bytes, 64u);
  EXPECT_EQ(first->manifest.first_ordinal, 100u);
  EXPECT_EQ(first->manifest.end_ordinal, 100u);
  EXPECT_EQ(first->funded_data_bytes, 4096u);

  // The intent: one line, validated, read back.
  const std::string intent_text =
      raw_file_text(o.root + "/" + std::string(kRawSegment) + ".intent");
  ASSERT_TRUE(intent_text.ends_with("\n"));
  auto intent = read_raw_intent(std::string_view(intent_text).substr(0, intent_text.size() - 1));
  ASSERT_TRUE(intent.has_value()) << intent.error();
  EXPECT_TRUE(validate_raw_intent(*intent, kRawSegment, kRawOwner).has_value());
  EXPECT_EQ(intent->planned_frames, 480000u);
  // Funded: intent, header, the plan's data and the manifest; settled: intent and header.
  EXPECT_EQ(first->credit->reserved(), intent_text.size() + 64 + 4096 + 65536);
  EXPECT_EQ(first->credit->settled(), intent_text.size() + 64);

  // The second segment of the session takes no new lease.
  const int lease_fd = o.slot->file.get();
  const std::string second_id = std::string(kRawOwner) + "-0000000000000002";
  auto second = open_in(o, kRawOwner, second_id);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(o.slot->file.get(), lease_fd);
  EXPECT_EQ(::access((o.root + "/" + second_id + ".intent").c_str(), F_OK), 0);

  // Dropping a segment returns its unused credit.
  first = common::io_failure(common::other_io_error("dropped"));
  second = common::io_failure(common::other_io_error("dropped"));
  EXPECT_EQ(ledger->reserved_bytes(), 0u);
}

TEST(RawSegmentOpening, UnownedAndRefusals) {
  test_support::TempDir dir;
  RawOpening o;
  o.root = dir / "root";
  ::mkdir(o.root.c_str(), 0700);

  // Without an owner: no lease, no intent, just the container.
  auto unowned = open_in(o, std::nullopt, kRawSegment);
  ASSERT_TRUE(unowned.has_value()) << unowned.error().message();
  EXPECT_FALSE(o.slot.has_value());
  EXPECT_EQ(::access((o.root + "/" + std::string(kRawSegment) + ".intent").c_str(), F_OK), -1);
  EXPECT_FALSE(unowned->credit.has_value());  // no ledger installed

  // The same segment twice: the exclusive creation refuses.
  auto again = open_in(o, std::nullopt, kRawSegment);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), common::IoErrorKind::AlreadyExists);

  // A source id with a control character never gets an intent.
  const std::string third = std::string(kRawOwner) + "-0000000000000003";
  auto control = open_in(o, kRawOwner, third, "bad\nsource");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(), kInvalidRawIntent);

  // Any quota limit needs a decision of the recording witness, which this build lacks.
  RecorderSettings limited = raw_settings(o.root);
  limited.recording_quota.global_limit_mib = 100;
  auto quota = open_in(o, kRawOwner, third, "aes3", &limited);
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().kind(), common::IoErrorKind::StorageFull);
  EXPECT_FALSE(recording_quota::quota_stop_code(quota.error()).has_value());

  // A latched stop of the source keeps its code.
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);
  ledger->record_source_stop("aes3", 0);
  auto stopped = open_in(o, kRawOwner, third);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(recording_quota::quota_stop_code(stopped.error()), 0);
  EXPECT_EQ(::access((o.root + "/" + third + ".intent").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace logger
