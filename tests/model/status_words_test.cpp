#include "model/status_words.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

// The compact text of one object whose members fill() writes.
template <class Fill>
std::string words_object_text(Fill fill) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  fill(w);
  w.end_object();
  return out;
}

TEST(StatusWords, TextFormMembers) {
  EXPECT_EQ(words_object_text([](auto& w) {
              EXPECT_TRUE(write_source_state(w, store::NativeState::Receiving));
              EXPECT_TRUE(write_source_state(w, store::NativeState::Unknown));
            }),
            R"({"state":"receiving","state":"unknown"})");
  EXPECT_EQ(words_object_text([](auto& w) {
              (void)write_ptp_status(w, store::PtpStatus::Stale);
              (void)write_receive_state(w, ReceiveState::Lost);
              (void)write_ack_refusal_reason(w, AckRefusalReason::AlreadyAcknowledged);
              (void)write_ack_refusal_reason(w, AckRefusalReason::Busy);
            }),
            R"({"status":"stale","state":"lost","reason":"already_acknowledged","reason":"busy"})");
}

TEST(StatusWords, ChannelDetectorStatusForms) {
  ChannelDetectorStatus status{.enabled = true,
                               .state = ChannelDetectorPhase::Disabled,
                               .observation_valid = false,
                               .raise_dbfs = std::nan(""),
                               .clear_dbfs = -57.0,
                               .raise_ns = 0,
                               .clear_ns = 2'000'000'000};
  EXPECT_EQ(words_object_text([&](auto& w) {
              w.key("channel").u64(1);
              (void)write_channel_detector_status(w, "silence", status);
            }),
            R"({"channel":1,"silence":{"enabled":true,"state":"disabled",)"
            R"("observation_valid":false,"raise_dbfs":null,"clear_dbfs":-57.0,"raise_ns":"0",)"
            R"("clear_ns":"2000000000"}})");
  nlohmann::json object = nlohmann::json::object();
  status.raise_dbfs = std::numeric_limits<double>::infinity();
  status.state = ChannelDetectorPhase::PendingClear;
  channel_detector_status_value(object, "near_full_scale", status);
  EXPECT_EQ(common::dump_json_value(object),
            R"({"near_full_scale":{"clear_dbfs":-57.0,"clear_ns":"2000000000","enabled":true,)"
            R"("observation_valid":false,"raise_dbfs":null,"raise_ns":"0",)"
            R"("state":"pending_clear"}})");
  const std::array<std::string_view, 5> phases{"disabled", "inactive", "pending_raise", "active",
                                               "pending_clear"};
  for (std::size_t i = 0; i < phases.size(); ++i)
    EXPECT_EQ(channel_detector_phase_word(static_cast<ChannelDetectorPhase>(i)), phases[i]);
}

TEST(StatusWords, CountedFormPassesTheBudgetError) {
  common::JsonByteBudget budget(30);
  common::JsonWriter w(budget);
  w.begin_object();
  EXPECT_TRUE(write_append_refusal(w, store::AppendRefusal::ByteBudget));
  EXPECT_EQ(budget.used(), std::string(R"({"reason":"byte_budget")").size());
  auto refused = write_pcm_format(w, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lineage JSON byte bound");
  EXPECT_LE(budget.used(), 30u);

  common::JsonByteBudget room(1000);
  common::JsonWriter counted(room);
  counted.begin_object();
  (void)write_append_refusal(counted, store::AppendRefusal::AppendIdentityMismatch);
  (void)write_pcm_format(counted, false);
  counted.end_object();
  EXPECT_EQ(room.used(),
            std::string(R"({"reason":"append_identity_mismatch","format":"L16"})").size());
}

TEST(StatusWords, ValueForms) {
  nlohmann::json object = nlohmann::json::object();
  source_state_value(object, store::NativeState::Analyzing);
  container_value(object, OutputContainer::Rf64);
  source_kind_value(object, true);
  monotonic_ns_value(object, 18446744073709551615ull);
  const std::array<LiveSourceOperation, 2> live{LiveSourceOperation::CommandEventsV2,
                                                LiveSourceOperation::LiveSourceMetadataV1};
  operations_value(object, live);
  EXPECT_EQ(common::dump_json_value(object),
            R"({"container":"rf64","monotonic_ns":"18446744073709551615",)"
            R"("operations":["command_events_v2","live_source_metadata_v1"],)"
            R"("source_kind":"software_audio","state":"analyzing"})");
  source_kind_value(object, false);
  EXPECT_EQ(object["source_kind"], "native_rtp");
  operations_value(object, std::span<const AlarmAckOperation>{});
  EXPECT_EQ(object["operations"], nlohmann::json::array());
  const std::array<AlarmAckOperation, 2> ack{AlarmAckOperation::AlarmAckV1,
                                             AlarmAckOperation::CommandEventsV3};
  operations_value(object, ack);
  EXPECT_EQ(object["operations"], nlohmann::json({"alarm_ack_v1", "command_events_v3"}));
  const std::array<PcmObservationsOperation, 2> pcm{};
  operations_value(object, pcm);
  EXPECT_EQ(object["operations"], nlohmann::json({"pcm_observations_v1", "pcm_observations_v1"}));
  const std::array<RecorderObservationsOperation, 1> recorder{};
  operations_value(object, recorder);
  EXPECT_EQ(object["operations"], nlohmann::json({"recorder_observations_v1"}));
  container_value(object, OutputContainer::Auto);
  EXPECT_EQ(object["container"], "auto");
}

TEST(StatusWords, EncodingNameAndPlainPcmTag) {
  config::SourceConfig l16 = test_support::native_source("a");
  config::SourceConfig l24 = l16;
  l24.format = config::PcmFormat::L24;
  config::SourceConfig am824 = l24;
  am824.input_encoding = config::InputEncoding::Am824;
  config::SourceConfig analysis = am824;
  analysis.analysis = config::AnalysisConfig{.encoding = "AM824"};
  EXPECT_EQ(source_encoding_name(l16), "L16");
  EXPECT_EQ(source_encoding_name(l24), "L24");
  EXPECT_EQ(source_encoding_name(am824), "AM824");
  EXPECT_EQ(source_encoding_name(analysis), "ANALYSIS");
  EXPECT_EQ(plain_pcm_tag(&l16), 1);
  EXPECT_EQ(plain_pcm_tag(&l24), 1);
  EXPECT_EQ(plain_pcm_tag(&am824), 32);
  EXPECT_EQ(plain_pcm_tag(&analysis), 32);
  EXPECT_EQ(plain_pcm_tag(nullptr), 32);
}

}  // namespace
}  // namespace model
