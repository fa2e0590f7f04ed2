// The owner receive step over one and three real native sources in a network namespace of the
// test's own: activation, the rotating cursor, the wait only after a round without progress, a
// pause that keeps every packet in the socket until the resume (the capture tail sees each RTP
// sequence number exactly once, in order), the recorder's room and the authority's end.
#include "rtc/receive_step.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/source_pause.hpp"
#include "support/model_fixtures.hpp"
#include "support/native_engine.hpp"
#include "support/run_in_child.hpp"

namespace {

#define STEP_CHECK(cond, text) \
  do {                         \
    if (!(cond)) return text;  \
  } while (0)

const pcm::TimingBinding kStepBinding{{4, 5, 6}, 11};

struct Sequences final : rtc::CaptureTail {
  std::vector<std::uint32_t> seen;
  std::uint8_t handoff(rtc::PacketLease* lease, const rtc::NativePacketRecord& r) override {
    if (lease != nullptr) seen.push_back(r.engine_details[2]);
    return 0;
  }
};

struct NoRoom final : rtc::RecorderRoomProbe {
  rtc::RecorderRoom answer = rtc::RecorderRoom::NoRoom;
  rtc::RecorderRoom reserve_room(std::size_t) override { return answer; }
};

// A prepared L16 stereo source on 127.0.0.1:port with an open authority and a sequence tail.
struct StepSource {
  Sequences tail;
  std::unique_ptr<rtc::OwnerSourceState> state;
  std::shared_ptr<rtc::AuthorityRecord> authority;
  std::uint16_t port = 0;
  common::UniqueFd sender;

  std::string prepare(const std::string& id, std::uint16_t p) {
    port = p;
    rtc::PreparationInputs in;
    in.source = test_support::native_source(id, 2);
    in.source.address = config::Ipv4Address{{127, 0, 0, 1}};
    in.source.port = p;
    in.source.media_interface = "lo";
    in.source.ssrc = 0x5EED;
    in.binding = &kStepBinding;
    in.tail = &tail;
    in.getenv = [](const char*) -> const char* { return nullptr; };
    auto s = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::Analysed);
    if (!s) return s.error();
    state = std::make_unique<rtc::OwnerSourceState>(std::move(*s));
    authority = std::make_shared<rtc::AuthorityRecord>();
    authority->source_id = id;
    authority->instance_key = state->owner->instance_token;
    authority->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
    authority->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
    authority->state = std::make_shared<std::atomic<std::uint8_t>>(0);
    authority->expected_epoch_a = authority->expected_epoch_b = 1;
    rtc::rewrite_authority_window(*authority, {1, 1, UINT64_MAX, UINT64_MAX, 3});
    state->owner->authority = authority;
    sender.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return "";
  }

  void send(std::uint16_t sequence) {
    const auto bytes = test_support::rtp_packet(sequence, sequence * 48u, 0x5EED, 96,
                                                std::vector<std::uint8_t>(2 * 48 * 2, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sender.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  }
};

std::unique_ptr<rtc::ReceiveOwner> owner_of(std::vector<StepSource*> sources) {
  auto owner = std::make_unique<rtc::ReceiveOwner>();
  owner->pool = rtc::PacketPool(64, 1540);
  owner->has_source_column = true;
  std::vector<rtc::OwnerSourceState*> states;
  for (StepSource* s : sources) states.push_back(s->state.get());
  rtc::install_sources(*owner, states);
  return owner;
}

std::vector<rtc::ActivationGrant> grants_of(std::vector<StepSource*> sources) {
  std::vector<rtc::ActivationGrant> grants;
  for (StepSource* s : sources)
    grants.push_back({s->state->owner->source_id, s->state->owner->instance_token, 1});
  return grants;
}

TEST(ReceiveStep, ActivationAndTheEmptyOwner) {
  rtc::ReceiveOwner owner;
  int forwarded = 0;
  owner.forward_publications = [&]() -> std::expected<std::size_t, std::string> {
    ++forwarded;
    return 0;
  };
  auto refused = rtc::receive_step(owner);
  EXPECT_EQ(refused.error(), "source owner not activated");
  EXPECT_EQ(forwarded, 1) << "publications are forwarded first";
  owner.startup_incomplete = true;
  EXPECT_EQ(rtc::activate_owner(owner, {}).error(), "source startup incomplete");
  owner.startup_incomplete = false;
  ASSERT_TRUE(rtc::activate_owner(owner, {}));
  EXPECT_EQ(rtc::activate_owner(owner, {}).error(), "source activation identity mismatch");
  // No source column: no work, the value says whether a publication moved.
  auto idle = rtc::receive_step(owner);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  owner.forward_publications = []() -> std::expected<std::size_t, std::string> { return 2; };
  EXPECT_TRUE(*rtc::receive_step(owner));
  // A source column without sources sleeps 1 ms and reports work.
  owner.forward_publications = nullptr;
  owner.has_source_column = true;
  EXPECT_TRUE(*rtc::receive_step(owner));
}

TEST(ReceiveStep, ThreeSourcesRotateAndWaitOnlyWithoutProgress) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    StepSource a, b, c;
    for (auto [s, id, port] : {std::tuple{&a, "src-a", 6000}, std::tuple{&b, "src-b", 6002},
                               std::tuple{&c, "src-c", 6004}})
      if (auto e = s->prepare(id, static_cast<std::uint16_t>(port)); !e.empty()) return e;
    auto owner = owner_of({&a, &b, &c});
    auto wrong = grants_of({&a, &b, &c});
    wrong[1].second_identity = std::string(32, 'f');
    STEP_CHECK(rtc::activate_owner(*owner, wrong).error() == "source activation identity mismatch",
               "wrong grant accepted");
    STEP_CHECK(rtc::activate_owner(*owner, grants_of({&a, &b, &c})), "activation");
    STEP_CHECK(rtc::activate_owner(*owner, grants_of({&a, &b, &c})).error() ==
                   "source activation identity mismatch",
               "second activation");

    // Rounds without datagrams: the cursor moves 0, 1, 2, 0 and the wait covers every socket.
    for (std::size_t expect : {1u, 2u, 0u, 1u}) {
      owner->poll_set.assign(1, pollfd{-1, 0, 0});
      auto step = rtc::receive_step(*owner);
      STEP_CHECK(step && *step, "idle step");
      STEP_CHECK(owner->cursor == expect, "cursor " + std::to_string(owner->cursor));
      STEP_CHECK(owner->poll_set.size() == 3, "polled sockets");
    }
    // A round that delivered a datagram does not wait.
    b.send(1);
    ::usleep(2000);
    owner->poll_set.assign(1, pollfd{-1, 0, 0});
    STEP_CHECK(rtc::receive_step(*owner), "step with a datagram");
    STEP_CHECK(owner->poll_set.size() == 1 && owner->poll_set[0].fd == -1, "waited after progress");
    STEP_CHECK(b.state->counters.datagrams == 1 && b.tail.seen.size() == 1, "datagram delivered");

    // No recorder room: the datagram stays unread and the source is not polled.
    NoRoom full;
    c.state->recorder = &full;
    c.send(1);
    ::usleep(2000);
    for (int i = 0; i < 3; ++i) STEP_CHECK(rtc::receive_step(*owner), "step without room");
    STEP_CHECK(c.state->counters.datagrams == 0, "read without room");
    STEP_CHECK(owner->poll_set.size() == 2, "polled a source without room");
    c.state->recorder = nullptr;
    for (int i = 0; i < 3; ++i) STEP_CHECK(rtc::receive_step(*owner), "step with room");
    STEP_CHECK(c.state->counters.datagrams == 1 && c.tail.seen.size() == 1, "room came back");
    full.answer = rtc::RecorderRoom::Failure;
    c.state->recorder = &full;
    auto failed = rtc::receive_step(*owner);
    STEP_CHECK(!failed && failed.error() == "original Recorder entry credit unavailable",
               "credit failure");
    c.state->recorder = nullptr;

    // The authority withdrawn: the step ends with its text.
    a.authority->closed.store(1);
    auto ended = rtc::receive_step(*owner);
    STEP_CHECK(!ended && ended.error() == "source capture authority ended", "authority ended");
    return "";
  }));
}

TEST(ReceiveStep, PauseAndResumeKeepEverySequence) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    StepSource s;
    if (auto e = s.prepare("src-p", 6010); !e.empty()) return e;
    auto owner = owner_of({&s});
    STEP_CHECK(rtc::activate_owner(*owner, grants_of({&s})), "activation");
    const auto run_until = [&](std::size_t n) {
      for (int i = 0; i < 200 && s.tail.seen.size() < n; ++i) (void)rtc::receive_step(*owner);
    };
    for (std::uint16_t q = 1; q <= 10; ++q) s.send(q);
    run_until(10);
    int key = 0;
    auto receipt = rtc::pause_source(*s.state, &key);
    STEP_CHECK(receipt, "pause: " + receipt.error());
    for (std::uint16_t q = 11; q <= 20; ++q) s.send(q);
    for (int i = 0; i < 20; ++i) STEP_CHECK(rtc::receive_step(*owner), "paused step");
    STEP_CHECK(s.tail.seen.size() == 10, "captured while paused");
    STEP_CHECK(rtc::resume_source(*s.state, std::move(*receipt)), "resume");
    run_until(20);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t q = 1; q <= 20; ++q) expected.push_back(q);
    STEP_CHECK(s.tail.seen == expected,
               "sequences lost or repeated: " + std::to_string(s.tail.seen.size()));
    STEP_CHECK(rtc::pool_has_free_slot(owner->pool), "slots came back");
    return "";
  }));
}

TEST(ReceiveStep, SourceDiagnosticsOfAFailedStep) {
  rtc::CallbackOwner quiet, failed, refused, gap;
  quiet.source_id = "quiet";
  failed.source_id = "failed";
  failed.fault = true;
  refused.source_id = "refused";
  refused.sink_diagnostics.refused_event = true;
  refused.sink_diagnostics.packet_refusal =
      common::NativeSinkError{common::NativeSinkError::Kind::EndpointGone, {}};
  refused.sink_diagnostics.refused_packet_sequence = 41;
  gap.source_id = "gap";
  gap.sink_diagnostics.selected_gap_sequence = 7;
  rtc::OwnerSourceState sq, sf, sr, sg;
  sq.owner = &quiet;
  sf.owner = &failed;
  sr.owner = &refused;
  sg.owner = &gap;
  rtc::ReceiveOwner owner;
  owner.sources = {&sq, &sf, &sr, &sg};
  EXPECT_EQ(rtc::with_source_diagnostics(owner, "UDP poll terminal"),
            "UDP poll terminal; original source diagnostics: "
            "source=failed failed=true refused_event=false packet_refusal=None "
            "refused_packet_sequence=None selected_gap_sequence=None; "
            "source=refused failed=false refused_event=true packet_refusal=Some(EndpointGone) "
            "refused_packet_sequence=Some(41) selected_gap_sequence=None; "
            "source=gap failed=false refused_event=false packet_refusal=None "
            "refused_packet_sequence=None selected_gap_sequence=Some(7)");
  // A packet refusal alone is not reported; nothing to report leaves the text as it was.
  rtc::CallbackOwner alone;
  alone.source_id = "alone";
  alone.sink_diagnostics.packet_refusal = common::NativeSinkError{};
  rtc::OwnerSourceState sa;
  sa.owner = &alone;
  owner.sources = {&sq, &sa};
  EXPECT_EQ(rtc::with_source_diagnostics(owner, "shard clock"), "shard clock");
}

}  // namespace

#undef STEP_CHECK
