#include "persistence/currency.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "persistence/client.hpp"

namespace persistence {
namespace {

using nlohmann::json;

config::HttpAudioSourceConfig http_source(std::string id, config::HttpAudioKind kind) {
  config::HttpAudioSourceConfig source;
  source.source_id = std::move(id);
  source.kind = kind;
  return source;
}

json software(std::string_view media, std::string_view revision = "3",
              std::string_view epoch = "4") {
  return json::parse(R"({"source_revision":")" + std::string(revision) + R"(","fetch_epoch":")" +
                     std::string(epoch) + R"(","media":)" + std::string(media) + "}");
}
constexpr std::string_view kMono48k = R"({"codec":"mp3","rate":48000,"channels":1})";
constexpr std::string_view kStereo44k = R"({"codec":"mp3","rate":44100,"channels":2})";
constexpr std::string_view kMp3At32k = R"({"codec":"mp3","rate":32000,"channels":2})";
constexpr std::string_view kOpus = R"({"codec":"ogg_opus","serial":9})";

json event(std::string_view source, std::string_view kind, std::optional<std::string> alarm_id,
           std::optional<std::uint64_t> channel = std::nullopt) {
  json e = {{"source_id", source}, {"kind", kind},       {"state", "active"},
            {"alarm_id", nullptr}, {"channel", nullptr}, {"previous_state", nullptr},
            {"message", "m"},      {"monotonic_ns", 1}};
  if (alarm_id) e["alarm_id"] = *alarm_id;
  if (channel) e["channel"] = *channel;
  return e;
}

json with_software(json e, const json& context) {
  e["software"] = context;
  return e;
}

TEST(SoftwareSourceFit, MediaKindAndChannelRules) {
  const auto mp3 = http_source("radio", config::HttpAudioKind::HttpMp3);
  const auto opus = http_source("radio", config::HttpAudioKind::HttpOggOpus);
  struct Case {
    const char* what;
    const config::HttpAudioSourceConfig* source;
    json event;
    bool fits;
  };
  const Case cases[] = {
      {"silence ch2 of mono mp3", &mp3,
       with_software(event("radio", "silence", "radio:silence:2", 2), software(kMono48k)), false},
      {"silence ch2 of stereo mp3", &mp3,
       with_software(event("radio", "silence", "radio:silence:2", 2), software(kStereo44k)), true},
      {"silence ch1 of mono mp3", &mp3,
       with_software(event("radio", "silence", "radio:silence:1", 1), software(kMono48k)), true},
      {"channel 0", &mp3,
       with_software(event("radio", "silence", "radio:silence:0", 0), software(kStereo44k)), false},
      {"id names another channel", &mp3,
       with_software(event("radio", "silence", "radio:silence:1", 2), software(kStereo44k)), false},
      {"phase inversion of mono", &mp3,
       with_software(event("radio", "phase_inversion", "radio:phase_inversion"),
                     software(kMono48k)),
       false},
      {"phase inversion of opus", &opus,
       with_software(event("radio", "phase_inversion", "radio:phase_inversion"), software(kOpus)),
       true},
      {"true peak of mono", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k)), true},
      {"source alarm with a channel", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak", 1), software(kMono48k)), false},
      {"unknown kind", &mp3,
       with_software(event("radio", "overload", "radio:overload"), software(kMono48k)), false},
      {"mp3 at 32 kHz", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), software(kMp3At32k)), false},
      {"opus media for mp3 source", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), software(kOpus)), false},
      {"zero fetch epoch", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k, "3", "0")),
       false},
      {"zero source revision", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k, "0")),
       false},
      {"no context, not mute", &mp3, event("radio", "true_peak", "radio:true_peak"), false},
      {"no context, mute of channel 2", &mp3, event("radio", "mute", "radio:silence:2", 2), true},
      {"no context, mute of channel 3", &mp3, event("radio", "mute", "radio:silence:3", 3), false},
      {"no context, mute of stereo kind", &mp3, event("radio", "mute", "radio:phase_inversion"),
       true},
      {"mute of another source", &mp3, event("radio", "mute", "radiox:true_peak"), false},
      {"mute with previous state is no mute", &mp3,
       [] {
         json e = event("radio", "mute", "radio:true_peak");
         e["previous_state"] = "active";
         return e;
       }(),
       false},
      {"with an audio anchor", &mp3,
       [] {
         json e = with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k));
         e["audio_anchor"] = json::object();
         return e;
       }(),
       false},
      {"malformed context", &mp3,
       with_software(event("radio", "true_peak", "radio:true_peak"), json("x")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fits_software_source(*c.source, c.event), c.fits) << c.what;
}

class Currency : public ::testing::Test {
 protected:
  Currency() {
    view_.revision = 5;
    view_.floor = 2;
    view_.source_ids = {"studio"};
    view_.software_source_ids = {"radio"};
    view_.alarm_ids = {"studio:silence:1", "radio:true_peak"};
    view_.retirements = {{"studio:silence:1", 4}};
    http_.push_back(http_source("radio", config::HttpAudioKind::HttpMp3));
  }
  bool current(const json& e, std::uint64_t observed, const AlarmEventPredicate& ptp = {}) {
    return is_alarm_event_current(view_, http_, e, observed, ptp);
  }
  ConfigRetirementView view_;
  std::vector<config::HttpAudioSourceConfig> http_;
};

TEST_F(Currency, EventsOfEachScope) {
  // Configured sources: the alarm must be defined and not retired since the observation.
  const json studio = event("studio", "silence", "studio:silence:1", 1);
  EXPECT_TRUE(current(studio, 4));
  EXPECT_FALSE(current(studio, 3));  // retired at 4
  EXPECT_FALSE(current(studio, 6));  // newer than the view
  EXPECT_FALSE(current(event("studio", "silence", std::nullopt, 1), 5));
  EXPECT_FALSE(current(event("gone", "silence", "studio:silence:1", 1), 5));
  // A software context on an event of a source that is no HTTP audio source.
  EXPECT_FALSE(current(with_software(studio, software(kMono48k)), 5));

  // HTTP audio sources: the fit and the alarm's currency.
  const json radio =
      with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k));
  EXPECT_TRUE(current(radio, 3));
  EXPECT_FALSE(current(radio, 1));  // below the floor
  EXPECT_FALSE(current(
      with_software(event("radio", "phase_inversion", "radio:phase_inversion"), software(kMono48k)),
      3));

  // System-wide alarms: current up to the view's revision, never with a software context.
  const json storage = event("system", "storage_health", "storage_health");
  EXPECT_TRUE(current(storage, 0));
  EXPECT_TRUE(current(storage, 5));
  EXPECT_FALSE(current(storage, 6));
  EXPECT_FALSE(current(with_software(storage, software(kMono48k)), 5));
  EXPECT_FALSE(current(event("system", "storage_health", "storage_health", 1), 5));
  EXPECT_TRUE(current(event("system", "ptp_offset", "ptp_offset"), 5));
  json ack = event("system", "acknowledged", "ptp_no_observation");
  ack["previous_state"] = "active";
  EXPECT_TRUE(current(ack, 1));
  const json transition = event("system", "ptp_capture_failure", "ptp_capture_failure");
  EXPECT_FALSE(current(transition, 1));
  EXPECT_TRUE(
      current(transition, 1, [](const json& e) { return e["kind"] == "ptp_capture_failure"; }));
}

TEST_F(Currency, SnmpGateFollowsTheCommittedConfiguration) {
  WorkerHealth health;
  int sent = 0;
  const SnmpTrapSender sender = [&sent](const std::any& argument) {
    ++sent;
    return std::any_cast<int>(argument);
  };
  const json studio = event("studio", "silence", "studio:silence:1", 1);

  // No committed configuration: delivered only while none was present at all.
  EXPECT_EQ(snmp_trap_gate(health, studio, 1, 7, sender), 7);
  health.editable_config_present.store(true);
  EXPECT_EQ(snmp_trap_gate(health, studio, 1, 7, sender), kSnmpTrapSuppressed);
  EXPECT_EQ(sent, 1);

  auto config = std::make_shared<config::EditableConfig>();
  config->http_audio_sources = http_;
  health.current_config = config;
  health.committed_view = std::make_shared<const ConfigRetirementView>(view_);
  EXPECT_EQ(snmp_trap_gate(health, studio, 4, 0, sender), 0);
  EXPECT_EQ(snmp_trap_gate(health, studio, 3, 0, sender), kSnmpTrapSuppressed);
  const json radio =
      with_software(event("radio", "true_peak", "radio:true_peak"), software(kMono48k));
  EXPECT_EQ(snmp_trap_gate(health, radio, 3, 1, sender), 1);
  EXPECT_EQ(sent, 3);
}

TEST(PtpObserverAcknowledgement, OnceForAnActiveEpisode) {
  PtpObserverEpisodes episodes;
  episodes.active = {"ptp_no_observation"};
  auto missing = acknowledge_ptp_observer_episode(episodes, "ptp_capture_failure", 5);
  EXPECT_EQ(missing.error(), "PTP packet observer episode is not active");
  EXPECT_TRUE(episodes.acknowledged.empty());

  auto first = acknowledge_ptp_observer_episode(episodes, "ptp_no_observation", 123);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(
      *first,
      R"({"source_id":"system","alarm_id":"ptp_no_observation","kind":"acknowledged",)"
      R"("channel":null,"state":"active","previous_state":"active","message":"Required PTP )"
      R"(packet observer episode acknowledged; condition remains active","monotonic_ns":123})");
  auto second = acknowledge_ptp_observer_episode(episodes, "ptp_no_observation", 124);
  EXPECT_EQ(second.error(), "PTP packet observer episode is already acknowledged");
}

}  // namespace
}  // namespace persistence
