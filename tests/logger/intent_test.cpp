#include "logger/intent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "logger/segment_fixtures.hpp"

namespace logger {
namespace {

using logger_fixtures::read_fixture;

constexpr std::string_view kIntentId = "0123456789abcdef0123456789abcdef-0000000000000001";

std::string owner() {
  std::string o;
  for (int i = 0; i < 16; ++i) o += "0f";
  return o;
}

// The intent the independent writer wrote.
SegmentIntent captured_intent() {
  return SegmentIntent{
      .version = 1,
      .owner = owner(),
      .segment_id = std::string(kIntentId),
      .source_id = "src-1",
      .programme = common::ProgrammeIdentity{.programme_id = "main",
                                             .label = "Haupt \u2013 St\u00e9r\u00e9o \"A\"",
                                             .channels = {3, 4},
                                             .layout = common::ChannelLayout::StereoLeftRight,
                                             .source_channels = 8},
      .engine_run = "run-7",
      .producer = {},
      .pcm_epoch = 3,
      .format = store::PcmSampleFormat::L24,
      .channels = 2,
      .sample_rate = 96000,
      .first_sample_position = 96000,
      .planned_frames = 5760000,
      .host_observed_unix_ms = 1765000000000};
}

// An Ogg software producer's intent.
SegmentIntent software_intent() {
  const std::string source = "5f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  return SegmentIntent{
      .version = 2,
      .owner = owner(),
      .segment_id = std::string(kIntentId),
      .source_id = source,
      .programme = {},
      .engine_run = "",
      .producer =
          store::SoftwareProducer{
              .origin = store::ProducerOrigin::PublicRadioListener,
              .producer_run_id = "software:radio:5f1e2d3c4b5a69788796a5b4c3d2e1f0:7:3:42",
              .source_revision = 7,
              .fetch_epoch = 3,
              .ogg_serial = 42,
              .media = {},
              .sample_position_basis = "relative_decoded_pcm_frames",
              .observation_semantics = "local_observation_not_source_clock"},
      .pcm_epoch = 3,
      .format = store::PcmSampleFormat::L16,
      .channels = 2,
      .sample_rate = 48000,
      .first_sample_position = 0,
      .planned_frames = 960,
      .host_observed_unix_ms = 1};
}

TEST(SegmentIntent, BytesEqualTheIndependentWriterAndReadBack) {
  const auto bytes = segment_intent_bytes(captured_intent(), kIntentId, owner());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, read_fixture("intent_captured.intent"));
  const auto back = read_segment_intent(std::string_view(*bytes).substr(0, bytes->size() - 1));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, captured_intent());
  if (logger_fixtures::python_available()) {
    const auto software = segment_intent_bytes(software_intent(), kIntentId, owner());
    ASSERT_TRUE(software) << software.error().message();
    EXPECT_TRUE(logger_fixtures::python_reads_without_duplicates({*bytes, *software}));
  }
}

TEST(SegmentIntent, ReaderFormsAndRefusals) {
  const std::string array =
      R"([1,"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f","0123456789abcdef0123456789abcdef-0000000000000001",)"
      R"("src-1",null,"run-7",null,3,"L16",2,44100,0,441,7])";
  const auto positional = read_segment_intent(array);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->sample_rate, 44100u);
  EXPECT_FALSE(positional->programme);
  EXPECT_TRUE(check_recovery_intent(*positional, kIntentId, owner()));

  const auto defaulted = read_segment_intent(
      R"({"version":1,"owner":"o","segment_id":"s","source_id":"x","pcm_epoch":1,)"
      R"("format":"L16","channels":1,"first_sample_position":0,"planned_frames":1,)"
      R"("host_observed_unix_ms":1})");
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_EQ(defaulted->sample_rate, 48000u);
  EXPECT_EQ(defaulted->engine_run, "");

  EXPECT_EQ(read_segment_intent(R"({"version":1,"version":1})").error(),
            "duplicate field `version` at line 1 column 22");
  EXPECT_EQ(read_segment_intent(R"({"bits":24})").error().substr(0, 40),
            "unknown field `bits`, expected one of `v");
  EXPECT_EQ(read_segment_intent(R"({"version":1})").error(),
            "missing field `owner` at line 1 column 13");
  EXPECT_EQ(read_segment_intent(R"({"version":"1"})").error(),
            "invalid type: string \"1\", expected u32 at line 1 column 14");
}

struct IntentCase {
  const char* name;
  std::function<void(SegmentIntent&)> change;
  bool valid;
  bool software = false;
};

TEST(SegmentIntent, RecoveryCheck) {
  const std::vector<IntentCase> cases = {
      {"the captured intent", [](SegmentIntent&) {}, true},
      {"96 kHz one frame more", [](auto& i) { i.planned_frames = 5760001; }, false},
      {"48 kHz for 60 s",
       [](auto& i) {
         i.sample_rate = 48000;
         i.planned_frames = 2880000;
       },
       true},
      {"48 kHz one frame more",
       [](auto& i) {
         i.sample_rate = 48000;
         i.planned_frames = 2880001;
       },
       false},
      {"no planned frames", [](auto& i) { i.planned_frames = 0; }, false},
      {"a plan past the timeline",
       [](auto& i) {
         i.first_sample_position = std::numeric_limits<std::uint64_t>::max() - 5;
         i.planned_frames = 6;
       },
       false},
      {"a plan to the timeline's end",
       [](auto& i) {
         i.first_sample_position = std::numeric_limits<std::uint64_t>::max() - 5;
         i.planned_frames = 5;
       },
       true},
      {"an empty run in version 1", [](auto& i) { i.engine_run.clear(); }, false},
      {"a run of 129 bytes", [](auto& i) { i.engine_run = std::string(129, 'r'); }, false},
      {"a run with a control", [](auto& i) { i.engine_run = "run\x7f"; }, false},
      {"an upper-case owner expected as such", [](auto& i) { i.owner = std::string(32, 'F'); },
       false},
      {"another owner", [](auto& i) { i.owner = std::string(32, 'e'); }, false},
      {"another segment", [](auto& i) { i.segment_id.back() = '2'; }, false},
      {"a rate of 32 kHz", [](auto& i) { i.sample_rate = 32000; }, false},
      {"65 channels",
       [](auto& i) {
         i.programme.reset();
         i.channels = 65;
       },
       false},
      {"a programme of another width", [](auto& i) { i.channels = 3; }, false},
      {"a programme past its source",
       [](auto& i) {
         i.programme->channels = {8, 9};
       },
       false},
      {"version 3", [](auto& i) { i.version = 3; }, false},
      {"the software intent", [](SegmentIntent&) {}, true, true},
      {"a software run", [](auto& i) { i.engine_run = "run"; }, false, true},
      {"software L24", [](auto& i) { i.format = store::PcmSampleFormat::L24; }, false, true},
      {"software mono", [](auto& i) { i.channels = 1; }, false, true},
      {"software epoch not the fetch", [](auto& i) { i.pcm_epoch = 4; }, false, true},
      {"software with a programme", [](auto& i) { i.programme = captured_intent().programme; },
       false, true},
      {"version 1 with a producer",
       [](auto& i) {
         i.version = 1;
         i.engine_run = "run";
       },
       false, true},
  };
  for (const IntentCase& c : cases) {
    SegmentIntent intent = c.software ? software_intent() : captured_intent();
    c.change(intent);
    const auto result = check_recovery_intent(intent, kIntentId, owner());
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().message(), kInvalidRecoveryIntent) << c.name;
      EXPECT_EQ(result.error().kind(), common::IoErrorKind::InvalidInput) << c.name;
      EXPECT_FALSE(segment_intent_bytes(intent, kIntentId, owner())) << c.name;
    }
  }
}

TEST(SegmentIntent, EnvelopeOf8191Bytes) {
  SegmentIntent intent = captured_intent();
  const std::size_t base = encode_segment_intent(intent)->size() - 1;
  intent.source_id += std::string(8191 - base, 's');
  const auto largest = encode_segment_intent(intent);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 8192u);
  intent.source_id += "s";
  const auto refused = encode_segment_intent(intent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "archive metadata exceeds inclusive byte envelope");
  EXPECT_EQ(refused.error().kind(), common::IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace logger
