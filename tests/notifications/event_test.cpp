#include "notifications/event.hpp"

#include <gtest/gtest.h>

namespace notifications {
namespace {

AlarmEvent plain_event() {
  AlarmEvent e;
  e.source_id = "src";
  e.kind = "notification_test";
  e.state = "sent";
  e.message = "test";
  e.monotonic_ns = 42;
  return e;
}

AlarmEvent full_event() {
  AlarmEvent e = plain_event();
  e.software = store::SoftwareEventContext{.source_revision = 0,
                                           .fetch_epoch = 18446744073709551615ULL,
                                           .media = {store::SoftwareEventMedia::Mp3{48000, 2}},
                                           .observation_ns = 9};
  e.programme = common::ProgrammeIdentity{
      "main", "Main \"A\"", {1, 2}, common::ChannelLayout::StereoLeftRight, 2};
  e.alarm_id = "src:silence:0";
  e.kind = "silence";
  e.channel = 0;
  e.state = "active";
  e.previous_state = "pending_raise";
  return e;
}

TEST(AlarmEventText, GoldenTexts) {
  struct Case {
    const char* name;
    AlarmEvent event;
    std::string text;
  };
  AlarmEvent opus = plain_event();
  opus.software = store::SoftwareEventContext{
      .source_revision = 7, .fetch_epoch = 1, .media = {store::SoftwareEventMedia::OggOpus{0}}};
  const std::vector<Case> cases{
      {"no contexts: source_id first, the optional members null", plain_event(),
       R"({"source_id":"src","alarm_id":null,"kind":"notification_test","channel":null,)"
       R"("state":"sent","previous_state":null,"message":"test","monotonic_ns":42})"},
      {"every member; channel 0 written as 0", full_event(),
       R"({"software":{"source_revision":"0","fetch_epoch":"18446744073709551615",)"
       R"("media":{"codec":"mp3","rate":48000,"channels":2},"observation_ns":"9"},)"
       R"("programme":{"programme_id":"main","label":"Main \"A\"","channels":[1,2],)"
       R"("layout":"stereo_left_right","source_channels":2},"source_id":"src",)"
       R"("alarm_id":"src:silence:0","kind":"silence","channel":0,"state":"active",)"
       R"("previous_state":"pending_raise","message":"test","monotonic_ns":42})"},
      {"Ogg Opus context without observation time", opus,
       R"({"software":{"source_revision":"7","fetch_epoch":"1","media":{"codec":"ogg_opus",)"
       R"("serial":0},"observation_ns":null},"source_id":"src","alarm_id":null,)"
       R"("kind":"notification_test","channel":null,"state":"sent","previous_state":null,)"
       R"("message":"test","monotonic_ns":42})"},
  };
  for (const Case& c : cases) {
    const std::string text = alarm_event_text(c.event);
    EXPECT_EQ(text, c.text) << c.name;
    auto read = read_alarm_event(text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.event) << c.name;
    EXPECT_EQ(alarm_event_text(*read), text) << c.name;
  }
}

TEST(AlarmEventText, ReaderTakesAnyOrderSkipsUnknownMembersAndWritesBackInOrder) {
  const std::string shuffled =
      R"({ "monotonic_ns": 42, "message": "test", "extra": {"x": [1]}, "state": "sent",)"
      R"( "kind": "notification_test", "source_id": "src", "software": null,)"
      R"( "channel": null, "programme": null })";
  auto read = read_alarm_event(shuffled);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, plain_event());
  EXPECT_EQ(alarm_event_text(*read), alarm_event_text(plain_event()));

  const std::string media_first =
      R"({"software":{"media":{"channels":1,"rate":44100,"codec":"mp3"},"fetch_epoch":"2",)"
      R"("source_revision":"3"},"source_id":"s","kind":"k","state":"x","message":"m",)"
      R"("monotonic_ns":1})";
  auto context = read_alarm_event(media_first);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(std::get<store::SoftwareEventMedia::Mp3>(context->software->media.variant).channels,
            1u);
  EXPECT_FALSE(context->software->observation_ns.has_value());
}

TEST(AlarmEventText, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  const std::string tail = R"(,"kind":"k","state":"s","message":"m"})";
  const std::vector<Case> cases{
      {"monotonic_ns as a text", R"({"source_id":"a","monotonic_ns":"42")" + tail, "u64"},
      {"negative monotonic_ns", R"({"source_id":"a","monotonic_ns":-1)" + tail, ""},
      {"fractional monotonic_ns", R"({"source_id":"a","monotonic_ns":1.5)" + tail, ""},
      {"missing source_id", R"({"monotonic_ns":1)" + tail, "missing field `source_id`"},
      {"member twice", R"({"source_id":"a","source_id":"b","monotonic_ns":1)" + tail,
       "duplicate field `source_id`"},
      {"noncanonical counter",
       R"({"software":{"source_revision":"007","fetch_epoch":"1","media":{"codec":"mp3",)"
       R"("rate":1,"channels":1}},"source_id":"a","monotonic_ns":1)" +
           tail,
       "noncanonical software counter"},
      {"counter above u64",
       R"({"software":{"source_revision":"18446744073709551616","fetch_epoch":"1","media":)"
       R"({"codec":"mp3","rate":1,"channels":1}},"source_id":"a","monotonic_ns":1)" +
           tail,
       "software counter exceeds u64"},
      {"channels above 16 bits",
       R"({"software":{"source_revision":"1","fetch_epoch":"1","media":{"codec":"mp3",)"
       R"("rate":1,"channels":70000}},"source_id":"a","monotonic_ns":1)" +
           tail,
       ""},
      {"repeated member inside the context",
       R"({"software":{"source_revision":"1","source_revision":"2","fetch_epoch":"1","media":)"
       R"({"codec":"ogg_opus","serial":1}},"source_id":"a","monotonic_ns":1)" +
           tail,
       "duplicate member in software event context"},
      {"an audio anchor without members",
       R"({"audio_anchor":{},"source_id":"a","monotonic_ns":1)" + tail, "missing field `version`"},
      {"trailing garbage", R"({"source_id":"a","monotonic_ns":1)" + tail + "x", ""},
  };
  for (const Case& c : cases) {
    auto read = read_alarm_event(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.name << ": " << read.error();
  }
}

AudioAnchor sample_anchor() {
  AudioAnchor a;
  a.version = 1;
  a.engine_run = "0123456789abcdef0123456789abcdef";
  a.pcm_epoch = 7;
  a.monotonic_ns = 18446744073709551615ULL;
  a.clock.boot_id = "01234567-89ab-cdef-0123-456789abcdef";
  a.clock.monotonic_namespace = "time:[4026531834]";
  return a;
}

TEST(AudioAnchorText, WriterGoldenAndRoundTrip) {
  AudioAnchor programme = sample_anchor();
  programme.programme = common::ProgrammeIdentity{"p", "P", {1}, common::ChannelLayout::Mono, 2};
  AudioAnchor bare = sample_anchor();
  bare.pcm_epoch.reset();
  bare.clock = AnchorClock{};
  struct Case {
    AudioAnchor anchor;
    std::string text;
  };
  const std::vector<Case> cases{
      {sample_anchor(),
       R"({"version":1,"engine_run":"0123456789abcdef0123456789abcdef","pcm_epoch":"7",)"
       R"("monotonic_ns":"18446744073709551615","clock":{"boot_id":)"
       R"("01234567-89ab-cdef-0123-456789abcdef","monotonic_namespace":"time:[4026531834]"}})"},
      {programme,
       R"({"programme":{"programme_id":"p","label":"P","channels":[1],"layout":"mono",)"
       R"("source_channels":2},"version":1,"engine_run":"0123456789abcdef0123456789abcdef",)"
       R"("pcm_epoch":"7","monotonic_ns":"18446744073709551615","clock":{"boot_id":)"
       R"("01234567-89ab-cdef-0123-456789abcdef","monotonic_namespace":"time:[4026531834]"}})"},
      {bare, R"({"version":1,"engine_run":"0123456789abcdef0123456789abcdef","pcm_epoch":null,)"
             R"("monotonic_ns":"18446744073709551615","clock":{"boot_id":null,)"
             R"("monotonic_namespace":null}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_anchor_text(c.anchor), c.text);
    auto read = read_audio_anchor(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.anchor);
  }
  // Inside an event the anchor's counters are texts while the event's own time is a number.
  AlarmEvent event = plain_event();
  event.audio_anchor = sample_anchor();
  const std::string text = alarm_event_text(event);
  EXPECT_NE(text.find(R"("monotonic_ns":"18446744073709551615")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("monotonic_ns":42)"), std::string::npos) << text;
  EXPECT_EQ(read_alarm_event(text), event);
}

TEST(AudioAnchorText, ReaderCounterForms) {
  const std::string head = R"({"version":0,"engine_run":"r","pcm_epoch":null,"clock":{},)";
  struct Case {
    std::string monotonic;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::vector<Case> cases{
      {"5", 5, ""},
      {R"("5")", 5, ""},
      {R"("05")", std::nullopt, "noncanonical decimal"},
      {R"("+5")", std::nullopt, "noncanonical decimal"},
      {R"("")", std::nullopt, "cannot parse integer from empty string"},
      {"-5", std::nullopt, "invalid decimal"},
      {"null", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto read = read_audio_anchor(head + R"("monotonic_ns":)" + c.monotonic + "}");
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << c.monotonic << ": " << read.error();
      EXPECT_EQ(read->monotonic_ns, *c.value);
    } else {
      ASSERT_FALSE(read.has_value()) << c.monotonic;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // pcm_epoch must be there, null or not; unknown members are skipped; a large version refused.
  EXPECT_FALSE(
      read_audio_anchor(R"({"version":1,"engine_run":"r","monotonic_ns":"1","clock":{}})"));
  EXPECT_TRUE(read_audio_anchor(
      R"({"x":1,"version":1,"engine_run":"r","pcm_epoch":"2","monotonic_ns":"1","clock":{}} )"));
  EXPECT_FALSE(read_audio_anchor(
      R"({"version":4294967296,"engine_run":"r","pcm_epoch":null,"monotonic_ns":"1","clock":{}})"));
  EXPECT_FALSE(read_audio_anchor(
      R"({"version":1,"engine_run":"r","pcm_epoch":null,"monotonic_ns":"1","clock":{}} x)"));
}

class StoredEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = common::SqliteConnection::open(":memory:");
    ASSERT_TRUE(c.has_value());
    db_.emplace(std::move(*c));
    ASSERT_TRUE(db_->execute("CREATE TABLE rows(n INTEGER, payload)"));
  }
  void insert(int n, std::string_view payload) {
    auto s = db_->prepare("INSERT INTO rows VALUES(?,?)");
    ASSERT_TRUE(s && s->bind_int64(1, n) && s->bind_text(2, payload) && s->run());
  }
  std::expected<std::vector<AlarmEvent>, std::string> list() {
    auto s = db_->prepare("SELECT payload FROM rows ORDER BY n");
    EXPECT_TRUE(s.has_value());
    return read_stored_events(*s);
  }
  std::optional<common::SqliteConnection> db_;
};

TEST_F(StoredEvents, ListingIsAllOrTheFirstFailure) {
  auto none = list();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  insert(1, alarm_event_text(plain_event()));
  insert(2, alarm_event_text(full_event()));
  auto two = list();
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1], full_event());

  insert(3, R"({"source_id":"a","monotonic_ns":"1","kind":"k","state":"s","message":"m"})");
  insert(4, alarm_event_text(plain_event()));
  auto broken = list();
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("u64"), std::string::npos) << broken.error();

  ASSERT_TRUE(db_->execute("DELETE FROM rows WHERE n>=3; INSERT INTO rows VALUES(3,NULL)"));
  auto null_payload = list();
  ASSERT_FALSE(null_payload.has_value());
  EXPECT_EQ(null_payload.error(), "invalid column type Null at index 0");
}

}  // namespace
}  // namespace notifications
