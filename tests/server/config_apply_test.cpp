// Configuration activation: the admission table with injected model states (every refusal body
// with its keys in byte order), the HTTP source removal the recorder still selects, and whole
// activations through a real persistence worker: commit and view, stale revision, the permit,
// native sources, the preceding telemetry audit, a failed task, a client that went away.
#include "server/config_apply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "rtc/recording_admission.hpp"
#include "support/config_documents.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using config::EditableConfig;

const std::string kApplyUnavailable =
    R"({"error":"configuration persistence unavailable; inspect current revision before retrying"})";

EditableConfig applied_document() {
  return test_support::config_with_sources(
      {test_support::source_json("a"), test_support::source_json("b", 5006)});
}

config::SourceConfig apply_source(std::string_view id, int port, int rate = 48000) {
  return test_support::config_with_sources({test_support::source_json(id, port, rate)})
      .sources.at(0);
}

class ScriptedRecordingAdmission final : public rtc::RecordingCommandAdmission {
 public:
  explicit ScriptedRecordingAdmission(rtc::RecordingCommandVerdict verdict)
      : verdict_(std::move(verdict)) {}
  rtc::RecordingCommandVerdict admit_recording_command(
      const logger::RecorderSettings&, std::span<const config::SourceConfig>) override {
    ++calls;
    return verdict_;
  }
  int calls = 0;

 private:
  rtc::RecordingCommandVerdict verdict_;
};

// A model state at applied revision 3 that admits an unchanged configuration.
struct AdmissionWorld {
  AdmissionWorld() {
    state.config_owner = std::make_shared<config::ConfigOwner>();
    snapshot = config::replace_applied_config(*state.config_owner,
                                              config::AppliedConfig{applied_document(), 3, 9});
    state.editing_available = true;
    state.model_revision = 3;
    state.applied_revision = 3;
    next = applied_document();
  }

  // The source-membership scope with a witness of the applied document, effective declarations
  // equal to it, an added-source check that finds an addition and an admitting recorder path.
  void membership() {
    state.live_edit_scope = status::LiveEditScope::SourceMembership;
    state.applied_witness = status::AppliedWitness{state.config_owner, 3, applied_document()};
    state.effective_declarations = applied_document().sources;
    check = [this](const EditableConfig&, const EditableConfig&, const logger::RecorderSettings&)
        -> std::expected<config::MembershipChange, std::string> {
      ++check_calls;
      return change;
    };
    recording(rtc::RecordingCommandAdmitted{});
  }
  void recording(rtc::RecordingCommandVerdict verdict) {
    admission = std::make_shared<ScriptedRecordingAdmission>(std::move(verdict));
    state.recording_admission = admission;
  }

  std::expected<server::AdmittedConfiguration, common::JsonResponse> admit() {
    return server::admit_configuration(state, config::clone_editable_config(next), expected,
                                       settings, check);
  }

  status::MonitorState state;
  config::AppliedConfigRef snapshot;
  EditableConfig next;
  std::uint64_t expected = 3;
  logger::RecorderSettings settings;
  config::AddedSourceCheck check;
  config::MembershipChange change{"c", false};
  int check_calls = 0;
  std::shared_ptr<ScriptedRecordingAdmission> admission;
};

TEST(ConfigAdmission, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(AdmissionWorld&)> arrange;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"2 editing unavailable", [](AdmissionWorld& w) { w.state.editing_available = false; }, 409,
       R"({"error":"live editing requires UDP telemetry mode"})"},
      {"3 no applied snapshot",
       [](AdmissionWorld& w) { w.state.config_owner = std::make_shared<config::ConfigOwner>(); },
       503, kApplyUnavailable},
      {"4 stale revision", [](AdmissionWorld& w) { w.expected = 2; }, 409,
       R"({"current_revision":3,"error":"configuration changed; reload before saving"})"},
      {"5 original adoption pending",
       [](AdmissionWorld& w) {
         w.membership();
         w.state.applied_revision = 2;
       },
       409,
       R"({"error":"original local configuration adoption is pending","error_code":"adoption_pending"})"},
      {"6 witness of another model revision",
       [](AdmissionWorld& w) {
         w.membership();
         w.state.applied_witness->model_revision = 2;
       },
       409,
       R"({"error":"actual local applied configuration witness differs",)"
       R"("error_code":"local_applied_configuration_differ"})"},
      {"6 witness of another owner",
       [](AdmissionWorld& w) {
         w.membership();
         w.state.applied_witness->owner = std::make_shared<config::ConfigOwner>();
       },
       409,
       R"({"error":"actual local applied configuration witness differs",)"
       R"("error_code":"local_applied_configuration_differ"})"},
      {"7 effective declarations differ",
       [](AdmissionWorld& w) {
         w.membership();
         w.state.effective_declarations.pop_back();
       },
       409,
       R"({"error":"private membership requires exact applied effective source declarations",)"
       R"("error_code":"local_effective_declarations_differ"})"},
      {"8 membership planner refuses",
       [](AdmissionWorld& w) {
         w.membership();
         w.check = [](const EditableConfig&, const EditableConfig&, const logger::RecorderSettings&)
             -> std::expected<config::MembershipChange, std::string> {
           return std::unexpected(std::string("added source declaration absent"));
         };
       },
       409,
       R"({"error":"added source declaration absent","error_code":"local_monitor_membership_only"})"},
      {"9 removal of a source not accepted",
       [](AdmissionWorld& w) {
         w.membership();
         w.next.sources.pop_back();
         w.change = {"b", true};
       },
       409,
       R"({"error":"original accepted native source is unavailable for private removal",)"
       R"("error_code":"local_native_removal_unavailable"})"},
      {"10 live edit planner refuses",
       [](AdmissionWorld& w) {
         w.state.live_engine = true;
         w.next.node_purpose = config::NodePurpose::AudioInputV1;
       },
       409,
       R"({"error":"live RTC update changes source declarations or non-policy settings",)"
       R"("error_code":"rtc_live_edit_rejected"})"},
      {"11 recorded source removed",
       [](AdmissionWorld& w) {
         w.state.live_engine = true;
         w.next.sources.pop_back();
         w.settings.raw_am824_source_ids = {"b"};
       },
       409,
       R"({"error":"Remove source b from saved Recorder selections before deleting its )"
       R"(declaration; existing recordings remain available. Disabling the source can stop )"
       R"(reception without deleting the declaration.","error_code":"recorded_source_selected"})"},
      {"12 model has not adopted", [](AdmissionWorld& w) { w.state.model_revision = 2; }, 409,
       R"({"current_revision":3,"error":"committed configuration is awaiting model adoption; )"
       R"(reload status before saving","error_code":"adoption_pending","model_revision":2})"},
      {"12 live engine not settled",
       [](AdmissionWorld& w) {
         w.state.live_engine = true;
         w.state.model_revision = 2;
         w.state.applied_revision = 2;
         w.state.addition_revision = 2;
       },
       409,
       R"({"current_revision":3,"error":"committed configuration is awaiting model adoption; )"
       R"(reload status before saving","error_code":"adoption_pending","model_revision":2})"},
      {"13 enabling before the applied revision is adopted",
       [](AdmissionWorld& w) {
         w.state.applied_revision.reset();
         w.next.sources.push_back(apply_source("c", 5008));
       },
       409,
       R"({"error":"receive configuration adoption is pending; wait for applied status before )"
       R"(enabling or changing receive identity","error_code":"adoption_pending"})"},
      {"14 rate change on the same endpoint",
       [](AdmissionWorld& w) { w.next.sources[1] = apply_source("b", 5006, 96000); }, 409,
       R"({"error":"source b: rate_change_requires_stop; disable the source, wait until )"
       R"j(stopped/applied, then change rate and enable (or use different endpoints)",)j"
       R"("error_code":"rate_change_requires_stop"})"},
      {"14 rate change against the effective declarations",
       [](AdmissionWorld& w) {
         w.state.effective_declarations = {apply_source("c", 5008)};
         w.next.sources.push_back(apply_source("c", 5008, 96000));
       },
       409,
       R"({"error":"source c: rate_change_requires_stop; disable the source, wait until )"
       R"j(stopped/applied, then change rate and enable (or use different endpoints)",)j"
       R"("error_code":"rate_change_requires_stop"})"},
      {"15 recording admission absent",
       [](AdmissionWorld& w) {
         w.membership();
         w.state.recording_admission.reset();
       },
       409,
       R"({"error":"recording command admission is not ready",)"
       R"("error_code":"recording_command_not_ready"})"},
      {"16 recording admission refuses",
       [](AdmissionWorld& w) {
         w.membership();
         w.recording(rtc::RecordingCommandRefused{"recording mailbox poisoned"});
       },
       409,
       R"({"committed":false,"error":"recording mailbox poisoned",)"
       R"("error_code":"recording_command_admission"})"},
      {"17 recording operation pending",
       [](AdmissionWorld& w) {
         w.membership();
         w.recording(rtc::RecordingCommandNotNow{});
       },
       409,
       R"({"committed":false,"error":"recording operation is pending",)"
       R"("error_code":"recording_operation_pending"})"},
  };
  for (const Case& c : cases) {
    AdmissionWorld world;
    c.arrange(world);
    auto admitted = world.admit();
    ASSERT_FALSE(admitted.has_value()) << c.name;
    EXPECT_EQ(admitted.error().status, c.status) << c.name;
    EXPECT_EQ(admitted.error().body, c.body) << c.name;
    // Built values are written in ascending key order.
    EXPECT_EQ(nlohmann::json::parse(admitted.error().body).dump(), admitted.error().body) << c.name;
  }
}

TEST(ConfigAdmission, AdmittedPaths) {
  {
    AdmissionWorld world;
    world.next.sources[0].label = "Relabelled";
    auto admitted = world.admit();
    ASSERT_TRUE(admitted.has_value()) << admitted.error().body;
    EXPECT_EQ(admitted->config.sources[0].label, "Relabelled");
    EXPECT_EQ(admitted->snapshot, world.snapshot);
    EXPECT_FALSE(admitted->pending_matched);
  }
  {
    // Before adoption, disabling and relabelling are allowed.
    AdmissionWorld world;
    world.state.applied_revision.reset();
    world.next.sources[0].enabled = false;
    world.next.sources[1].label = "Relabelled";
    EXPECT_TRUE(world.admit().has_value());
  }
  {
    // Live policy update: the committed sources are the applied ones.
    AdmissionWorld world;
    world.state.live_engine = true;
    world.next.thresholds.push_back({"a", {1}, config::DetectorThresholds{}});
    world.next.sources[0].label = "Relabelled";
    EXPECT_FALSE(world.admit().has_value()) << "a relabel is a membership change";
    world.next.sources[0].label = "Studio";
    auto admitted = world.admit();
    ASSERT_TRUE(admitted.has_value()) << admitted.error().body;
    EXPECT_EQ(admitted->config.thresholds.size(), 1u);
  }
  {
    // Live engine settled at the current revision: the model may lag.
    AdmissionWorld world;
    world.state.live_engine = true;
    world.state.model_revision = 2;
    world.state.applied_revision = 2;
    world.state.addition_revision = 3;
    EXPECT_TRUE(world.admit().has_value());
  }
  {
    // Membership scope: the planner's plan is committed and the recorder path asked.
    AdmissionWorld world;
    world.membership();
    world.next.sources.pop_back();
    world.change = {"b", true};
    world.state.accepted_native_sources.emplace("b", applied_document().sources[1]);
    auto admitted = world.admit();
    ASSERT_TRUE(admitted.has_value()) << admitted.error().body;
    EXPECT_EQ(admitted->config.sources.size(), 1u);
    EXPECT_EQ(world.check_calls, 1);
    EXPECT_EQ(world.admission->calls, 1);
  }
  {
    // A matched pending adoption and a save equal to the witness skip the planner.
    AdmissionWorld world;
    world.membership();
    world.state.applied_revision = 2;
    world.state.model_revision = 2;
    world.state.applied_witness->model_revision = 2;
    world.state.pending_adoption =
        status::PendingAdoption{world.state.config_owner, world.snapshot, 2, applied_document()};
    auto admitted = world.admit();
    ASSERT_TRUE(admitted.has_value()) << admitted.error().body;
    EXPECT_TRUE(admitted->pending_matched);
    EXPECT_EQ(world.check_calls, 0);
    // Made for another snapshot, it no longer matches.
    world.state.pending_adoption->applied = std::make_shared<const config::AppliedConfig>();
    EXPECT_FALSE(world.admit().has_value());
  }
}

TEST(ConfigAdmission, RecordedHttpSourceRemovalIsRefusedBeforeTheLock) {
  const std::string id(32, 'a');
  const EditableConfig with_http = test_support::editable_config(
      R"({"version":1,"sources":[],"http_audio_sources":[{"source_id":")" + id +
      R"(","label":"Radio","kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
      R"("url":"https://radio.example/live.opus","transport_policy":"verified_https"}]})");
  const auto applied =
      std::make_shared<const config::AppliedConfig>(config::AppliedConfig{with_http, 2, 5});
  EditableConfig without = with_http;
  without.http_audio_sources.clear();
  logger::RecorderSettings settings;
  settings.source_ids = {id};
  auto refused = server::check_http_source_removal(applied, without, settings);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 409u);
  EXPECT_EQ(refused->body,
            R"({"error":"remove the HTTP source from saved recorder selections before deleting )"
            R"(its declaration; retained archives remain accessible"})");
  // Kept, unselected, or no snapshot: admitted.
  EXPECT_FALSE(server::check_http_source_removal(applied, with_http, settings));
  EXPECT_FALSE(server::check_http_source_removal(applied, without, {}));
  EXPECT_FALSE(server::check_http_source_removal(nullptr, without, settings));
}

// ---------------------------------------------------------------------------------------
// Whole activations through a real persistence worker

http::Headers admin_headers() {
  http::Headers headers;
  headers.add("authorization", "Bearer " + test_support::kAdminToken);
  headers.add("host", "127.0.0.1:8787");
  return headers;
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_event_store(dir_ / "events.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    persistence::WorkerSetup setup;
    EditableConfig seed;
    seed.version = 1;
    setup.seed_config = std::make_shared<const EditableConfig>(seed);
    setup.config_owner = owner_;
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_ = std::make_shared<persistence::PersistenceClient>(std::move(*started));

    monitor_ = status::make_monitor_state();
    status::MonitorState& s = monitor_->state;
    s.config_owner = owner_;
    s.persistence = client_;
    s.editing_available = true;
    s.model_revision = 1;
    s.apply_status = nlohmann::json::array();

    http::OperatorAccess access;
    access.admin_token_digest = common::sha256(test_support::kAdminToken);
    access.viewer_token_digest = common::sha256(test_support::kViewerToken);
    context_ = std::make_shared<server::ConfigApplyContext>();
    context_->monitor = monitor_;
    context_->access = std::make_shared<const http::OperatorAccess>(access);
  }
  void TearDown() override {
    if (client_ && !stopped_) {
      EXPECT_TRUE(persistence::stop_worker(*client_, 5s));
    }
  }

  server::ActivationRequest request(std::uint64_t expected, EditableConfig config,
                                    http::Headers headers = admin_headers()) {
    return server::ActivationRequest{context_, std::move(headers),
                                     config::ConfigUpdate{expected, std::move(config)}};
  }
  // A valid document that differs from the others by its analysis hold.
  EditableConfig revised(std::uint32_t v) {
    EditableConfig c;
    c.version = 1;
    c.audio_quality.raise_ms = 5000 + 100 * v;
    return c;
  }

  void spawn(server::ActivationRequest r, std::optional<http::Response>& out) {
    boost::asio::co_spawn(io_, server::apply_and_reload(std::move(r)),
                          [&out](std::exception_ptr failure, http::Response answer) {
                            ASSERT_FALSE(failure);
                            out = std::move(answer);
                          });
  }
  void run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20'000 && !done(); ++i) {
      io_.restart();
      io_.run_for(1ms);
    }
    ASSERT_TRUE(done());
  }
  http::Response activate(server::ActivationRequest r) {
    std::optional<http::Response> out;
    spawn(std::move(r), out);
    run_until([&] { return out.has_value(); });
    return out.value_or(http::Response{});
  }
  std::uint64_t applied_revision() {
    auto applied = config::current_applied_config(*owner_);
    return applied ? applied->revision : 0;
  }

  test_support::TempDir dir_{"config-apply"};
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> client_;
  bool stopped_ = false;
  status::SharedMonitorState monitor_;
  std::shared_ptr<server::ConfigApplyContext> context_;
  boost::asio::io_context io_;
};

TEST_F(Activation, CommitAnswersTheViewWithTheReceiptThenAStaleSaveConflicts) {
  const http::Response committed = activate(request(1, revised(2)));
  ASSERT_EQ(committed.status, 202u) << committed.body_view();
  const std::string body(committed.body_view());
  const nlohmann::json view = nlohmann::json::parse(body);
  EXPECT_EQ(view.dump(), body) << "members in ascending key order";
  EXPECT_EQ(view["committed"], true);
  EXPECT_EQ(view["committed_revision"], 2);
  EXPECT_EQ(view["desired_revision"], 2);
  EXPECT_EQ(view["model_revision"], 2);
  EXPECT_EQ(view["applied_revision"], nullptr);
  EXPECT_EQ(view["apply_status"], nlohmann::json::array());
  EXPECT_EQ(view["config"]["audio_quality"]["raise_ms"], 5200);
  auto applied = config::current_applied_config(*owner_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(view["audit_sequence"], applied->audit_sequence);
  EXPECT_NE(applied->audit_sequence, 0u);
  {
    std::lock_guard lock(monitor_->mutex);
    EXPECT_EQ(monitor_->state.model_revision, 2u);
  }

  const http::Response stale = activate(request(1, revised(3)));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body_view(),
            R"({"current_revision":2,"error":"configuration changed; reload before saving"})");
  EXPECT_EQ(applied_revision(), 2u);
}

// What follows the configuration (the software analysis) hears of each committed revision once,
// with what was stored, and of no refused save.
TEST_F(Activation, CommittedRevisionsReachTheFollowerAndRefusedOnesDoNot) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // revision, raise_ms
  context_->committed = [&told](std::uint64_t revision, const EditableConfig& committed) {
    told.emplace_back(revision, committed.audio_quality.raise_ms);
  };
  ASSERT_EQ(activate(request(1, revised(2))).status, 202u);
  EXPECT_EQ(activate(request(1, revised(3))).status, 409u);
  ASSERT_EQ(activate(request(2, revised(4))).status, 202u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{2, 5200}, {3, 5400}};
  EXPECT_EQ(told, expected);
}

TEST_F(Activation, HeldPermitTwoSavesAtOnceAndAccess) {
  {
    auto held = context_->permit->try_acquire();
    ASSERT_TRUE(held);
    const http::Response busy = activate(request(1, revised(2)));
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body_view(), R"({"error":"configuration activation is in progress"})");
  }
  // Two sent together: the first holds the permit while it waits for the worker.
  std::optional<http::Response> first, second;
  spawn(request(1, revised(2)), first);
  spawn(request(1, revised(3)), second);
  run_until([&] { return first && second; });
  EXPECT_EQ(first->status, 202u) << first->body_view();
  EXPECT_EQ(second->status, 409u);
  EXPECT_EQ(second->body_view(), R"({"error":"configuration activation is in progress"})");
  EXPECT_EQ(applied_revision(), 2u);

  // A viewer and a foreign origin are refused before any task: the permit stays free.
  http::Headers viewer;
  viewer.add("authorization", "Bearer " + test_support::kViewerToken);
  EXPECT_EQ(activate(request(2, revised(3), viewer)).status, 403u);
  http::Headers foreign = admin_headers();
  foreign.add("origin", "http://elsewhere.example");
  const http::Response cross = activate(request(2, revised(3), foreign));
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.body_view(), R"({"error":"cross-origin request rejected"})");
  EXPECT_TRUE(context_->permit->try_acquire());
}

TEST_F(Activation, NativeSourcesNeedTheCaptureRuntime) {
  const http::Response refused =
      activate(request(1, test_support::config_with_sources({test_support::source_json("a")})));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body_view(),
            R"({"error":"native sources require the single-process RTC runtime"})");
  EXPECT_EQ(applied_revision(), 1u);
}

TEST_F(Activation, NmosReceiverControlRefusesAndFreesThePermit) {
  // Own receivers in force and no verified TAI source (this build's gate).
  context_->own_receivers = std::make_shared<nmos_receiver::SharedOwnReceivers>();
  const http::Response refused = activate(request(1, revised(2)));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body_view(),
            R"({"code":503,"debug":null,"error":"NMOS own-receiver control requires a verified )"
            R"(TAI timestamp source; unavailable on this Linux build"})");
  EXPECT_TRUE(context_->permit->try_acquire());
  EXPECT_EQ(applied_revision(), 1u);
}

TEST_F(Activation, PendingTelemetryThatCannotPersistStopsTheSave) {
  {
    std::lock_guard lock(monitor_->mutex);
    notifications::AlarmEvent event;
    event.source_id = "system";
    event.kind = "ptp_stale";
    event.state = "active";
    event.message = "stale";
    monitor_->state.pending_telemetry.push_back(event);
  }
  EXPECT_TRUE(persistence::stop_worker(*client_, 5s));
  stopped_ = true;
  const http::Response refused = activate(request(1, revised(2)));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body_view(),
            R"({"applied":false,"error":"Preceding telemetry audit is pending or unavailable; )"
            R"(requested operation was not applied","persisted":false})");
  EXPECT_EQ(applied_revision(), 1u);
}

TEST_F(Activation, StoppedWorkerAnswersTheFixedPersistenceText) {
  EXPECT_TRUE(persistence::stop_worker(*client_, 5s));
  stopped_ = true;
  const http::Response refused = activate(request(1, revised(2)));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body_view(), kApplyUnavailable);
}

TEST_F(Activation, FailedTaskAnswers500AndReleasesThePermit) {
  context_->recorder_settings = []() -> logger::RecorderSettings {
    throw std::runtime_error("recorder settings lock poisoned");
  };
  const http::Response failed = activate(request(1, revised(2)));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body_view(),
            R"({"error":"configuration task failed; reload current revision"})");
  EXPECT_TRUE(context_->permit->try_acquire());
}

TEST_F(Activation, ASaveWhoseClientWentAwayStillCommits) {
  boost::asio::cancellation_signal gone;
  bool finished = false;
  boost::asio::co_spawn(
      io_, server::apply_and_reload(request(1, revised(2))),
      boost::asio::bind_cancellation_slot(
          gone.slot(), [&finished](std::exception_ptr, http::Response) { finished = true; }));
  io_.poll();
  gone.emit(boost::asio::cancellation_type::terminal);
  run_until([&] { return finished && applied_revision() == 2u; });
  // The task ran to its end and gave the permit back.
  run_until([&] { return context_->permit->try_acquire().has_value(); });
}

}  // namespace
