// Native source preparation, retirement and pause over the real native engine and real sockets
// in a network namespace of the test's own: the failure texts of every step with no descriptor
// left open, the identity check with engine calls that report something else, retirement with
// the recorder credit granted, refused or unavailable, and pause transactions with their
// receipts (a packet stream keeps every sequence number across a pause and resume).
#include "rtc/native_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtc/source_pause.hpp"
#include "support/model_fixtures.hpp"
#include "support/native_engine.hpp"
#include "support/pcm_checker.hpp"
#include "support/ptp_service.hpp"
#include "support/run_in_child.hpp"

namespace {

const pcm::TimingBinding kBinding{{1, 2, 3}, 9};

rtc::PreparationInputs inputs(std::uint16_t port = 5004) {
  rtc::PreparationInputs in;
  in.source = test_support::native_source("studio-a", 2);
  in.source.address = config::Ipv4Address{{127, 0, 0, 1}};
  in.source.port = port;
  in.source.media_interface = "lo";
  in.binding = &kBinding;
  in.getenv = [](const char*) -> const char* { return nullptr; };
  return in;
}

// Engine calls that alter what create reports, count attaches, or keep the object alive.
struct FakeEngine {
  static inline std::function<void(NativePreparedInfo&)> alter;
  static inline int create_answer = 0;
  static inline int attach_answer = 0;
  static inline int attaches = 0;
  static inline bool destroy_keeps = false;
  static int create(const NativeSourceConfig* c, const NativeCallbacks* cb, NativeEngine** e,
                    NativePreparedInfo* info) {
    if (create_answer != 0) return create_answer;
    const int rc = native_c_create(c, cb, e, info);
    if (rc == 0 && alter) alter(*info);
    return rc;
  }
  static int attach(NativeEngine* e, void* owner, NativeSinkFn sink) {
    ++attaches;
    return attach_answer != 0 ? attach_answer : native_c_attach_sink(e, owner, sink);
  }
  static int destroy(NativeEngine** e) {
    if (destroy_keeps) return EBUSY;
    return native_c_destroy(e);
  }
  static void reset() {
    alter = nullptr;
    create_answer = 0;
    attach_answer = 0;
    attaches = 0;
    destroy_keeps = false;
  }
  static const rtc::EngineCalls& calls() {
    static const rtc::EngineCalls c{&create, &attach, &native_c_retire, &destroy};
    return c;
  }
};

TEST(NativeSource, PhaseCounterAndTokens) {
  EXPECT_EQ(rtc::phase_counter_of("A"), 65);
  EXPECT_EQ(rtc::phase_counter_of("AB"), 25);
  EXPECT_EQ(rtc::phase_counter_of(""), 0);
  EXPECT_FALSE(rtc::is_invalid_instance_token("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(rtc::is_invalid_instance_token(std::string(32, '0')));
  EXPECT_TRUE(rtc::is_invalid_instance_token("0123456789ABCDEF0123456789abcdef"));
  EXPECT_TRUE(rtc::is_invalid_instance_token("0123456789abcdef0123456789abcde"));
}

TEST(NativeSource, LiveSourceQueries) {
  rtc::CallbackOwner a, b;
  a.source_id = "a";
  b.source_id = "b";
  rtc::OwnerSourceState sa, sb;
  sa.owner = &a;
  sb.owner = &b;
  std::vector<rtc::OwnerSourceState*> sources{&sa, &sb};
  EXPECT_TRUE(rtc::any_source_named(sources, "b"));
  EXPECT_FALSE(rtc::any_source_named(sources, "c"));
  EXPECT_EQ(rtc::position_of_source_named(sources, "b"), std::make_pair(true, std::size_t{1}));
  EXPECT_FALSE(rtc::any_source_marked(sources));
  b.close_marker = 3;
  EXPECT_TRUE(rtc::any_source_marked(sources));
}

#define CHILD_CHECK(cond, text) \
  do {                          \
    if (!(cond)) return text;   \
  } while (0)

TEST(NativeSource, PreparationFailuresLeaveNothingOpen) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    const int before = test_support::open_descriptor_count();
    struct Case {
      const char* name;
      std::function<void(rtc::PreparationInputs&)> change;
      std::string text;  // the start of the error
    };
    const std::vector<Case> cases = {
        {"no binding", [](auto& in) { in.binding = nullptr; }, "missing source timing binding"},
        {"leg A", [](auto& in) { in.source.media_interface = "nosuch0"; }, "UDP A preparation: "},
        {"leg B",
         [](auto& in) {
           in.source.leg_b = config::TransportLeg{config::Ipv4Address{{127, 0, 0, 1}}, 5006,
                                                  "nosuch0", std::nullopt};
         },
         "UDP B preparation: "},
        {"episodes", [](auto& in) { in.reserve_alarm_episodes = [] { return false; }; },
         "alarm episode reservation exhausted"},
        {"127 events at n = 8",
         [](auto& in) {
           in.event_groups = 8;
           in.initial_events = [](std::uint64_t) {
             return std::vector<notifications::AlarmEvent>(127);
           };
         },
         "initial quality event bound exceeded"},
        {"n = 9", [](auto& in) { in.event_groups = 9; }, "initial quality event bound exceeded"},
        {"engine refuses",
         [](auto& in) {
           FakeEngine::create_answer = ENOMEM;
           in.engine = &FakeEngine::calls();
         },
         "native preparation: Cannot allocate memory"},
        {"reported identity differs",
         [](auto& in) {
           FakeEngine::alter = [](NativePreparedInfo& i) { i.name[0] = 'X'; };
           in.engine = &FakeEngine::calls();
         },
         "native preparation: invalid prepared native identity"},
        {"token upper case",
         [](auto& in) {
           FakeEngine::alter = [](NativePreparedInfo& i) { i.instance_id[0] = 'A'; };
           in.engine = &FakeEngine::calls();
         },
         "native preparation: invalid prepared native identity"},
        {"token of zeros",
         [](auto& in) {
           FakeEngine::alter = [](NativePreparedInfo& i) { std::memset(i.instance_id, '0', 32); };
           in.engine = &FakeEngine::calls();
         },
         "native preparation: invalid prepared native identity"},
        {"record size",
         [](auto& in) {
           FakeEngine::alter = [](NativePreparedInfo& i) { i.size = 120; };
           in.engine = &FakeEngine::calls();
         },
         "native preparation: invalid prepared native identity"},
        {"packet callback refused",
         [](auto& in) {
           FakeEngine::attach_answer = EBUSY;
           in.engine = &FakeEngine::calls();
         },
         "native preparation: Device or resource busy"},
    };
    const std::size_t quarantined = rtc::quarantined_count();
    for (const Case& c : cases) {
      FakeEngine::reset();
      rtc::PreparationInputs in = inputs();
      c.change(in);
      auto got = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::Analysed);
      CHILD_CHECK(!got, std::string(c.name) + ": prepared");
      CHILD_CHECK(got.error().starts_with(c.text), std::string(c.name) + ": " + got.error());
      CHILD_CHECK(test_support::open_descriptor_count() == before,
                  std::string(c.name) + ": descriptor left open");
    }
    CHILD_CHECK(rtc::quarantined_count() == quarantined, "destroyed engines went to quarantine");
    auto undeclared = rtc::prepare_native_source(inputs(), rtc::PreparationKind::TransportOnly);
    CHILD_CHECK(!undeclared && undeclared.error() ==
                                   "native preparation: transport-only requires declared analysis "
                                   "format",
                "undeclared transport-only");
    CHILD_CHECK(test_support::open_descriptor_count() == before,
                "transport-only refusal left a descriptor");

    // 126 events at n = 8 are accepted; a transport-only source never registers a callback.
    FakeEngine::reset();
    rtc::PreparationInputs in = inputs();
    in.event_groups = 8;
    in.initial_events = [](std::uint64_t) { return std::vector<notifications::AlarmEvent>(126); };
    config::AnalysisConfig declared;
    declared.encoding = "L16";
    declared.reason = "declared by the operator";
    in.source.analysis = declared;
    in.engine = &FakeEngine::calls();
    auto transport = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::TransportOnly);
    CHILD_CHECK(transport, "transport-only: " + transport.error());
    CHILD_CHECK(FakeEngine::attaches == 0, "transport-only registered a packet callback");
    CHILD_CHECK(transport->owner->initial_events.size() == 126, "events kept");
    CHILD_CHECK(transport->owner->instance_token.size() == 32, "token bound");
    CHILD_CHECK(transport->native.live->load() == 0, "live");
    return "";
  }));
}

TEST(NativeSource, Retirement) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    struct Case {
      const char* name;
      rtc::RetirementCredit credit;
      bool sink_quarantined, destroy_keeps;
      std::int32_t stop, destroy;
      bool kept, recovered;
      std::uint8_t live;
    };
    const std::vector<Case> cases = {
        {"granted", rtc::RetirementCredit::Granted, false, false, 0, 0, false, true, 2},
        {"not granted", rtc::RetirementCredit::NotGranted, false, false, 35, 35, true, false, 1},
        {"unavailable", rtc::RetirementCredit::Unavailable, false, false, 32, 32, true, false, 1},
        {"sink quarantined skips the credit", rtc::RetirementCredit::Unavailable, true, false, 0, 0,
         false, true, 2},
        {"destroy leaves the object alive", rtc::RetirementCredit::Granted, false, true, 0, EBUSY,
         true, false, 2},
    };
    for (const Case& c : cases) {
      FakeEngine::reset();
      rtc::PreparationInputs in = inputs();
      const rtc::RetirementCredit credit = c.credit;
      in.retirement_credit = [credit] { return credit; };
      in.engine = &FakeEngine::calls();
      auto state = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::Analysed);
      CHILD_CHECK(state, std::string(c.name) + ": " + state.error());
      state->owner->sink_quarantined = c.sink_quarantined;
      FakeEngine::destroy_keeps = c.destroy_keeps;
      const std::size_t quarantined = rtc::quarantined_count();
      rtc::RetirementReport r = rtc::retire_native(state->native);
      CHILD_CHECK(r.stop_code == c.stop && r.destroy_code == c.destroy,
                  std::string(c.name) + ": codes " + std::to_string(r.stop_code) + "/" +
                      std::to_string(r.destroy_code));
      CHILD_CHECK(r.engine_object_kept == c.kept, std::string(c.name) + ": kept");
      CHILD_CHECK(static_cast<bool>(r.recovered) == c.recovered, std::string(c.name) + ": owner");
      CHILD_CHECK(r.live && r.live->load() == c.live, std::string(c.name) + ": live flag");
      CHILD_CHECK(r.identity && r.identity->instance_token.size() == 32, "identity copy");
      CHILD_CHECK((rtc::quarantined_count() > quarantined) == c.kept,
                  std::string(c.name) + ": quarantine");
      CHILD_CHECK(!state->native.is_live(), "still live");
    }
    return "";
  }));
}

// A capture tail that keeps the RTP sequence numbers it was handed.
struct SequenceTail final : rtc::CaptureTail {
  std::vector<std::uint32_t> sequences;
  std::uint8_t handoff(rtc::PacketLease* lease, const rtc::NativePacketRecord& r) override {
    if (lease != nullptr) sequences.push_back(r.engine_details[2]);
    return 0;
  }
};

class StepClock final : public common::ClockSource {
 public:
  bool fail = false;
  int read(common::ClockId id, timespec* out) override {
    if (fail) return -1;
    return common::system_clock_source().read(id, out);
  }
};

std::shared_ptr<rtc::AuthorityRecord> open_authority(const rtc::CallbackOwner& o) {
  auto r = std::make_shared<rtc::AuthorityRecord>();
  r->source_id = o.source_id;
  r->instance_key = o.instance_token;
  r->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
  r->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
  r->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  r->expected_epoch_a = r->expected_epoch_b = 1;
  rtc::rewrite_authority_window(*r, {1, 1, UINT64_MAX, UINT64_MAX, 3});
  return r;
}

TEST(SourcePause, ReceiptsAndRefusals) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    StepClock clock;
    rtc::PreparationInputs in = inputs();
    in.clock = &clock;
    auto s = rtc::prepare_native_source(std::move(in), rtc::PreparationKind::Analysed);
    CHILD_CHECK(s, s.error());
    int k1 = 0, k2 = 0;
    // No record yet: both modes Ended.
    auto refused = rtc::pause_source(*s, &k1);
    CHILD_CHECK(!refused && refused.error() == "source pause original Reader unavailable",
                "pause without authority");
    s->owner->authority = open_authority(*s->owner);
    CHILD_CHECK(rtc::receive_authority(*s->owner) == rtc::AuthorityResult::Held, "held");
    clock.fail = true;
    CHILD_CHECK(rtc::tick_authority(*s->owner).error() == "tick authority clock", "clock text");
    CHILD_CHECK(rtc::pause_source(*s, &k1).error() == "source pause clock", "pause clock");
    clock.fail = false;
    CHILD_CHECK(
        rtc::pause_source(*s, nullptr).error() == "source pause transaction already active/invalid",
        "null key");

    auto receipt = rtc::pause_source(*s, &k1);
    CHILD_CHECK(receipt && s->pause.active && s->pause.generation == 1, "paused");
    CHILD_CHECK(
        rtc::pause_source(*s, &k2).error() == "source pause transaction already active/invalid",
        "second pause");
    auto moved = rtc::transfer_pause(*s, *receipt, &k2);
    CHILD_CHECK(moved && moved->generation == 2 && s->pause.key == &k2, "transfer");
    // The receipt one generation behind is stale and comes back unchanged.
    auto stale = rtc::resume_source(*s, *receipt);
    CHILD_CHECK(!stale && stale.error().second == "foreign/stale source pause receipt" &&
                    stale.error().first.generation == 1,
                "stale receipt");
    // A stopped owner: every command answers that the original reader is unavailable.
    s->owner->stopped = true;
    auto held_back = rtc::resume_source(*s, *moved);
    CHILD_CHECK(
        !held_back && held_back.error().second == "source resume original Reader unavailable",
        "stopped resume");
    CHILD_CHECK(rtc::transfer_pause(*s, held_back.error().first, &k1).error().second ==
                    "pause transfer original Reader unavailable",
                "stopped transfer");
    s->owner->stopped = false;
    CHILD_CHECK(rtc::resume_source(*s, *moved), "resume");
    CHILD_CHECK(!s->pause.active, "resumed");

    // Generation exhausted.
    s->pause.generation = UINT64_MAX;
    CHILD_CHECK(rtc::pause_source(*s, &k1).error() == "source pause generation exhausted",
                "exhausted");
    s->pause.generation = 5;
    // An identity block holding a stored error refuses the pause and records none.
    s->identity = std::unexpected(std::string("prepared identity withdrawn"));
    auto errored = rtc::pause_source(*s, &k1);
    CHILD_CHECK(!errored && errored.error() == "prepared identity withdrawn", "stored error");
    CHILD_CHECK(!s->pause.active && s->pause.generation == 5, "pause recorded under an error");
    s->identity.reset();
    CHILD_CHECK(rtc::pause_source(*s, &k1).error() == "source pause actual native identity absent",
                "absent identity");
    return "";
  }));
}

TEST(NativeSource, OccurrenceScopeQueries) {
  rtc::CallbackOwner a, b, c;
  a.source_id = "a";
  b.source_id = "bb";
  c.source_id = "ccc";
  rtc::OwnerSourceState sa, sb, sc;
  sa.owner = &a;
  sb.owner = &b;
  sc.owner = &c;
  sa.occurrence_reserve = {10, 20};
  sb.occurrence_reserve = {100, 200};
  sc.occurrence_reserve = {1000, 2000};
  std::vector<rtc::OwnerSourceState*> sources{&sc, &sa, &sb};
  const std::set<std::string> ab{"a", "bb"};

  // Only the selected sources count: (1 + 30) + (2 + 300).
  EXPECT_EQ(rtc::occurrence_scope_bytes(sources, ab), std::optional<std::uint64_t>{333});
  EXPECT_EQ(rtc::occurrence_scope_backing(sources, ab), 333u + 2 * 232 + 496);
  EXPECT_EQ(rtc::occurrence_scope_bytes(sources, {}), std::optional<std::uint64_t>{0});
  EXPECT_EQ(rtc::occurrence_scope_backing(sources, {}), 496u);
  sb.occurrence_reserve = {UINT64_MAX - 1, 0};
  EXPECT_EQ(rtc::occurrence_scope_bytes(sources, ab), std::nullopt);
  EXPECT_EQ(rtc::occurrence_scope_backing(sources, ab).error(),
            "occurrence scope backing overflow");
  // The sum itself fits, the fixed backing does not.
  sb.occurrence_reserve = {UINT64_MAX - 600, 0};
  EXPECT_TRUE(rtc::occurrence_scope_bytes(sources, ab));
  EXPECT_EQ(rtc::occurrence_scope_backing(sources, ab).error(),
            "occurrence scope backing overflow");

  struct Case {
    const char* name;
    bool a_busy, b_busy;
    std::set<std::string> adoption;
    std::uint64_t a_generation, b_generation, recorder_generation;
    bool conflict, idle;
  };
  const std::vector<Case> cases = {
      {"both listed", false, false, {"a", "bb"}, 0, 0, 7, false, true},
      {"one adopted by the generation", false, false, {"a"}, 0, 7, 7, false, true},
      {"adopted by another generation", false, false, {"a"}, 0, 6, 7, true, true},
      {"neither listed nor adopted", false, false, {}, 0, 0, 0, true, true},
      {"no generation adopts nothing", false, false, {"a"}, 0, 0, 0, true, true},
      {"one busy", true, false, {"a", "bb"}, 0, 0, 7, true, true},
      {"both busy", true, true, {"a", "bb"}, 0, 0, 7, true, false},
      {"an unselected source is ignored", false, false, {"a", "bb"}, 0, 0, 7, false, true},
  };
  sc.occurrence_busy = true;  // never selected
  for (const Case& k : cases) {
    sa.occurrence_busy = k.a_busy;
    sb.occurrence_busy = k.b_busy;
    sa.adopted_generation = k.a_generation;
    sb.adopted_generation = k.b_generation;
    EXPECT_EQ(rtc::occurrence_scope_conflict(sources, ab, k.adoption, k.recorder_generation),
              k.conflict)
        << k.name;
    EXPECT_EQ(rtc::occurrence_scope_has_idle_source(sources, ab), k.idle) << k.name;
  }

  const std::map<std::string, int> empty_map;
  const std::map<std::string, int> map{{"a", 1}, {"bb", 2}};
  EXPECT_FALSE(rtc::any_key_unlisted(empty_map, {}));
  EXPECT_FALSE(rtc::any_key_unlisted(map, {"a", "bb", "ccc"}));
  EXPECT_TRUE(rtc::any_key_unlisted(map, {"a"}));
}

TEST(NativeSource, CheckerRecordCapacityAndRelocation) {
  EXPECT_EQ(rtc::checker_record_capacity(3, 4), 7u);
  EXPECT_EQ(rtc::checker_record_capacity((1ull << 61) - 2, 1), (1ull << 61) - 1);
  EXPECT_EQ(rtc::checker_record_capacity((1ull << 61) - 1, 1).error(),
            "checker header capacity overflow");
  EXPECT_EQ(rtc::checker_record_capacity(UINT64_MAX, 1).error(),
            "checker header capacity overflow");

  // Relocation moves the analysis out once and keeps the two flags.
  auto shared = std::make_shared<test_support::ScriptedAnalysis::Shared>();
  rtc::CallbackCheckerState checker;
  checker.compute =
      rtc::SourceComputeState{std::make_unique<test_support::ScriptedAnalysis>(shared), true};
  auto moved = rtc::relocate_compute(checker);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->analysis);
  ASSERT_TRUE(checker.relocated);
  EXPECT_TRUE(checker.relocated->names_source);
  EXPECT_TRUE(checker.relocated->output_reference);
  EXPECT_EQ(rtc::relocate_compute(checker).error(), "already relocated");

  shared->authority = false;
  rtc::CallbackCheckerState other;
  other.compute =
      rtc::SourceComputeState{std::make_unique<test_support::ScriptedAnalysis>(shared), false};
  ASSERT_TRUE(rtc::relocate_compute(other));
  EXPECT_FALSE(other.relocated->names_source);
  EXPECT_FALSE(other.relocated->output_reference);

  const rtc::CheckerComputeRecord record =
      rtc::build_checker_compute(std::move(*moved), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(record.compute && record.compute->analysis);
  EXPECT_EQ(record.instance_token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record.compute->results.entries.size(), 64u);
  for (const rtc::ResultEntry& e : record.compute->results.entries)
    EXPECT_EQ(e.kind, rtc::ResultKind::Empty);
  EXPECT_TRUE(rtc::results_drained(record.compute->results));
  EXPECT_EQ(record.compute->epoch, 0u);
}

TEST(NativeSource, CheckerBoundPreparation) {
  EXPECT_CHILD_OK(test_support::run_in_child([]() -> std::string {
    if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
      return e;
    const int before = test_support::open_descriptor_count();
    const rtc::CheckerAssignment assignment{2, 1};
    auto shared = std::make_shared<test_support::ScriptedAnalysis::Shared>();
    const auto checker_inputs = [&](std::uint16_t port) {
      rtc::PreparationInputs in = inputs(port);
      in.owner_number = 2;
      in.compute_state = [shared] {
        return rtc::SourceComputeState{std::make_unique<test_support::ScriptedAnalysis>(shared),
                                       false};
      };
      return in;
    };
    int installs = 0;
    std::string install_error;
    const rtc::CheckerBindingInstaller install =
        [&](const rtc::CheckerAssignment& a, const rtc::CheckerComputeRecord& r, std::uint64_t f,
            std::uint64_t x) -> std::expected<rtc::InstalledCheckerBinding, std::string> {
      ++installs;
      if (!install_error.empty()) return std::unexpected(install_error);
      if (a.owner != 2 || a.checker != 1 || f != 3 || x != 2 || !r.compute ||
          r.instance_token.size() != 32)
        return std::unexpected(std::string("unexpected install"));
      return rtc::InstalledCheckerBinding{77, true};
    };

    // An analysed source: bound, with its arrays and the runtime's answer.
    {
      auto bound =
          rtc::prepare_checker_bound_source(checker_inputs(5004), assignment, install, 3, 2);
      CHILD_CHECK(bound, "bound: " + bound.error().text);
      CHILD_CHECK(bound->install, "no install for an analysed source");
      const rtc::CheckerInstall& i = *bound->install;
      CHILD_CHECK(i.binding.binding == 77 && i.records == 5 && i.headers && i.stamps, "install");
      CHILD_CHECK(i.compute.instance_token == bound->state.owner->instance_token, "token copy");
      const rtc::CallbackCheckerState& c = *bound->state.owner->checker;
      CHILD_CHECK(c.installed && c.binding && c.first_events, "installed mark");
      CHILD_CHECK(c.header_bytes == 40 && c.stamp_capacity == 6 && c.headers == i.headers,
                  "arrays in the context");
      CHILD_CHECK(c.relocated && !c.compute && !bound->state.owner->analysis_table, "relocated");
      CHILD_CHECK(c.lanes_empty == (std::array<bool, 4>{true, true, true, true}), "lanes");
      // A second binding of the same context is refused before anything changes.
      auto again = rtc::bind_checker_source(*bound->state.owner, assignment, install, 3, 2);
      CHILD_CHECK(!again && again.error() == "checker preparation identity/state", "twice");
      // A context whose compute already left without a binding installed.
      rtc::CallbackCheckerState& changed = *bound->state.owner->checker;
      changed.installed = false;
      changed.binding.reset();
      auto relocated = rtc::bind_checker_source(*bound->state.owner, assignment, install, 3, 2);
      CHILD_CHECK(!relocated && relocated.error() == "Compute already relocated", "relocated");
    }
    CHILD_CHECK(installs == 1, "install count");

    // A transport-only source gets no binding and the installer is not asked.
    {
      rtc::PreparationInputs in = checker_inputs(5006);
      config::AnalysisConfig declared;
      declared.encoding = "L16";
      declared.reason = "declared by the operator";
      in.source.analysis = declared;
      auto bound = rtc::prepare_checker_bound_source(std::move(in), assignment, install, 3, 2);
      CHILD_CHECK(bound, "transport-only: " + bound.error().text);
      CHILD_CHECK(!bound->install, "transport-only install");
    }
    CHILD_CHECK(installs == 1, "install asked for a transport-only source");

    // Refusals after preparation: the native is retired and its sockets closed.
    struct Case {
      const char* name;
      std::function<void(rtc::PreparationInputs&, std::uint64_t&, std::uint64_t&)> change;
      const char* text;
    };
    const std::vector<Case> cases = {
        {"another owner",
         [](rtc::PreparationInputs& in, std::uint64_t&, std::uint64_t&) { in.owner_number = 3; },
         "checker preparation identity/state"},
        {"capacity",
         [](rtc::PreparationInputs&, std::uint64_t& f, std::uint64_t& x) { f = 1ull << 61, x = 0; },
         "checker header capacity overflow"},
        {"runtime refusal",
         [&](rtc::PreparationInputs&, std::uint64_t&, std::uint64_t&) {
           install_error = "checker binding table full";
         },
         "checker binding table full"},
    };
    for (const Case& k : cases) {
      install_error.clear();
      rtc::PreparationInputs in = checker_inputs(5008);
      std::uint64_t fixed = 3, extra = 2;
      k.change(in, fixed, extra);
      auto bound =
          rtc::prepare_checker_bound_source(std::move(in), assignment, install, fixed, extra);
      CHILD_CHECK(!bound && bound.error().text == k.text,
                  std::string(k.name) + ": " + (bound ? "bound" : bound.error().text));
      CHILD_CHECK(!bound.error().quarantined, std::string(k.name) + ": quarantined");
      CHILD_CHECK(test_support::open_descriptor_count() == before,
                  std::string(k.name) + ": descriptor left open");
    }

    // Refused by a recorder that cannot grant the retirement: quarantined.
    {
      rtc::PreparationInputs in = checker_inputs(5010);
      in.owner_number = 9;
      in.retirement_credit = [] { return rtc::RetirementCredit::NotGranted; };
      auto bound = rtc::prepare_checker_bound_source(std::move(in), assignment, install, 3, 2);
      CHILD_CHECK(!bound && bound.error().quarantined, "quarantined flag");
      CHILD_CHECK(test_support::open_descriptor_count() == before, "quarantine left a socket open");
    }
    return "";
  }));
}

}  // namespace

#undef CHILD_CHECK
