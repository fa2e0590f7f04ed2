// The control thread with real owner and checker threads: GO with no source and with four on two
// owners, the answers of a cancelled, late or failed start, the launch failure, the panic and
// cleanup lines, the global stop, and the thread names the kernel shows.
#include "server/local_rtc_parent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "rtc/authority.hpp"
#include "rtc/local_owner_teardown.hpp"
#include "rtc/local_shards.hpp"
#include "support/config_documents.hpp"
#include "support/control_thread_fakes.hpp"
#include "support/run_in_child.hpp"
#include "support/temp_dir.hpp"

namespace local_rtc_parent_test {
namespace {

using namespace std::chrono_literals;

std::set<std::string> parent_thread_names() {
  std::set<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

config::AppliedConfigRef parent_config(std::size_t sources, std::uint64_t revision = 1) {
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < sources; ++i)
    docs.push_back(test_support::source_json("src-" + std::to_string(i), 5004 + 2 * int(i)));
  auto c = std::make_shared<config::AppliedConfig>();
  c->config = test_support::config_with_sources(docs);
  c->revision = revision;
  return c;
}

struct ParentRun {
  server::ControlThreadInputs in;
  std::optional<server::ControlAnswerReceiver> startup;
  std::optional<server::ControlAnswerReceiver> terminal;
  std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<server::TerminalRequests> requests;
  std::shared_ptr<server::CaptureFailureFlag> failure;
  common::SharedStopFlag global_stop;
  std::shared_ptr<test_support::ReadyAudit> audit = std::make_shared<test_support::ReadyAudit>();
  common::NamedThread thread;

  ParentRun(std::size_t sources, std::uint64_t owners, bool light = true,
            config::AppliedConfigRef given = nullptr) {
    auto config = given ? given : parent_config(sources);
    rtc::LocalLaunchLimits limits;
    limits.io_owners = owners;
    limits.checker_threads = 1;
    limits.packet_slots = 16;
    limits.native_ceiling = std::uint64_t{1} << 50;
    limits.fixed_ceiling = std::uint64_t{1} << 50;
    auto made = test_support::control_thread_inputs(config, limits, startup, terminal, audit);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    in = std::move(*made);
    if (light) in.owner_hooks = test_support::ready_owner_hooks(audit->ids);
    in.diagnostic = [m = lines_mutex, l = lines](std::string_view text) {
      std::lock_guard lock(*m);
      l->emplace_back(text);
    };
    requests = in.terminal_requests;
    failure = in.capture_failure;
    global_stop = in.global_stop;
  }
  void start() {
    auto started = server::start_control_thread(std::move(in));
    ASSERT_TRUE(started);
    thread = std::move(*started);
  }
  server::ControlAnswer startup_answer() {
    auto a = startup->wait_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(a.has_value());
    return a.value_or(std::unexpected(std::string("no start-up answer")));
  }
  server::ControlAnswer finish() {
    requests->send(std::chrono::steady_clock::now() + 7s);
    auto a = terminal->wait_until(std::chrono::steady_clock::now() + 10s);
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(a.has_value());
    return a.value_or(std::unexpected(std::string("no terminal answer")));
  }
  bool printed(std::string_view text) {
    std::lock_guard lock(*lines_mutex);
    for (const auto& l : *lines)
      if (l == text) return true;
    return false;
  }
  std::vector<std::string> all_lines() {
    std::lock_guard lock(*lines_mutex);
    return *lines;
  }
};

TEST(LocalRtcParent, GoWithNoSourceThenACleanTerminal) {
  ParentRun run(0, 1, /*light=*/false);
  run.start();
  ASSERT_TRUE(run.startup_answer().has_value());
  const auto names = parent_thread_names();
  EXPECT_TRUE(names.contains("rtc-local-ctl"));
  EXPECT_TRUE(names.contains("rtc-io-0"));
  EXPECT_TRUE(names.contains("pcm-check-0"));
  const auto answer = run.finish();
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(run.failure->raised());
  EXPECT_TRUE(run.all_lines().empty());
}

TEST(LocalRtcParent, GoWithFourSourcesOnTwoOwners) {
  ParentRun run(4, 2);
  run.start();
  const auto go = run.startup_answer();
  ASSERT_TRUE(go.has_value()) << go.error();
  const auto names = parent_thread_names();
  EXPECT_TRUE(names.contains("rtc-io-1"));
  const auto answer = run.finish();
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(run.failure->raised());
}

TEST(LocalRtcParent, StartsThatEndWithoutGo) {
  struct Case {
    const char* name;
    std::function<void(ParentRun&)> arrange;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"terminal request before GO",
       [](ParentRun& r) { r.requests->send(std::chrono::steady_clock::now() + 7s); },
       "local RTC startup cancelled"},
      {"a slow owner",
       [](ParentRun& r) {
         r.in.startup_deadline = std::chrono::steady_clock::now() + 200ms;
         r.in.owner_hooks.callback_owner_service =
             [](rtc::IoOwner& o) -> std::expected<bool, std::string> { return o.owner == 0; };
       },
       "original local startup deadline expired"},
      {"owner 1 ends before its readiness",
       [](ParentRun& r) {
         // Owner 1 fails only once owner 0 is through its start-up wait, so that owner 0's
         // report is in its ring before the run flag goes to stopping.
         auto zero_ready = std::make_shared<std::atomic<bool>>(false);
         r.in.owner_hooks.callback_owner_service =
             [zero_ready](rtc::IoOwner& o) -> std::expected<bool, std::string> {
           if (o.owner == 0) {
             zero_ready->store(true);
             return true;
           }
           if (!zero_ready->load()) return false;
           std::this_thread::sleep_for(300ms);
           return std::unexpected(std::string("acknowledgement lane closed"));
         };
       },
       "owner 1 ended before readiness"},
      {"global stop", [](ParentRun& r) { r.global_stop->raise(); },
       "global stop before genuine local terminal request; cleanup retained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentRun run(4, 2);
    c.arrange(run);
    run.start();
    const auto go = run.startup_answer();
    ASSERT_FALSE(go.has_value());
    EXPECT_EQ(go.error(), c.text);
    if (run.thread.joinable()) run.thread.join();
    // The claim's text is the terminal answer too, and the run is marked failed.
    auto terminal = run.terminal->wait_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(terminal.has_value());
    EXPECT_EQ(terminal->error(), c.text);
    EXPECT_TRUE(run.failure->raised());
    EXPECT_TRUE(run.printed(std::string(server::kCoordinatorFailedPrefix) + c.text + "\n"));
  }
}

TEST(LocalRtcParent, LaunchFailureAnswersItsTextAndCollectsTheCheckers) {
  ParentRun run(2, 1);
  run.in.startup_deadline = std::chrono::steady_clock::now() - 1ms;
  const auto before = std::chrono::steady_clock::now();
  run.start();
  const auto go = run.startup_answer();
  run.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  ASSERT_FALSE(go.has_value());
  EXPECT_EQ(go.error(), "invalid local startup scope/deadline");
  EXPECT_TRUE(run.failure->raised());
}

TEST(LocalRtcParent, CoordinatorPanic) {
  ParentRun run(1, 1);
  std::atomic<int> passes{0};
  run.in.pass_probe = [&passes] {
    if (++passes == 3) throw std::runtime_error("probe");
  };
  run.start();
  (void)run.startup_answer();
  run.thread.join();
  EXPECT_TRUE(run.printed("private local coordinator panicked before cleanup\n"));
  auto terminal = run.terminal->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(terminal->error(), "local control owner panicked; no clean completion claim");
  EXPECT_TRUE(run.failure->raised());
}

TEST(LocalRtcParent, ThreadsLeftAfterTheCleanupBudget) {
  ParentRun run(1, 1);
  run.in.cleanup_budget = 50ms;
  run.in.owner_hooks.retire = [](rtc::IoOwner& o) {
    std::this_thread::sleep_for(600ms);
    return rtc::finish_owner(o);
  };
  run.start();
  ASSERT_TRUE(run.startup_answer().has_value());
  const auto answer = run.finish();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "local terminal cleanup retains original custody");
  EXPECT_TRUE(run.printed("local RTC cleanup incomplete: joined=0 expected=1 failed=0\n"));
  EXPECT_TRUE(run.failure->raised());
  std::this_thread::sleep_for(700ms);  // the owner ends on its own
}

TEST(LocalRtcParent, StartupConsumerGoneAtGo) {
  ParentRun run(0, 1);
  run.startup.reset();
  run.start();
  run.thread.join();
  EXPECT_TRUE(run.printed(std::string(server::kCoordinatorFailedPrefix) +
                          "startup consumer disappeared after local GO\n"));
  EXPECT_TRUE(run.failure->raised());
}

TEST(LocalRtcParent, RecordingIsNotAvailable) {
  EXPECT_EQ(server::request_local_recording().error(), "Recorder not available in this build");
}

// ----- the audit batch behind the supervisor ------------------------------------------------

rtc::PublicationOrigin parent_origin(std::uint64_t owner) {
  return rtc::PublicationOrigin{"rtc-io-" + std::to_string(owner), {owner, 7, 7, 7, 7, 7}};
}

// The audit lanes of every owner, with the status model's records of the planned sources. Each
// owner publishes, for each source it prepares, its projection and then one typed record with one
// silence event, and announces both on its event ring.
struct ParentAuditBatch {
  std::shared_ptr<rtc::InitialAuditState> state = std::make_shared<rtc::InitialAuditState>();
  std::shared_ptr<std::vector<rtc::SpscProducer<rtc::AuditLaneSlot>>> producers =
      std::make_shared<std::vector<rtc::SpscProducer<rtc::AuditLaneSlot>>>();
  std::shared_ptr<rtc::ProjectionSourceTable> table = std::make_shared<rtc::ProjectionSourceTable>();

  ParentAuditBatch(const rtc::LocalLaunchPlan& plan,
                   std::shared_ptr<persistence::PersistenceClient> client) {
    for (std::uint64_t owner = 0; owner < plan.owners.size(); ++owner) {
      auto lane = rtc::SpscRing::with_capacity<rtc::AuditLaneSlot>(16);
      EXPECT_TRUE(lane.has_value());
      producers->push_back(std::move(lane->producer));
      state->lanes.lanes.push_back(rtc::AuditLane{std::move(lane->consumer), 0});
      auto registration = std::make_shared<rtc::ProjectionRegistration>();
      state->registrations.push_back(registration);
      for (const rtc::SourceLaunchRecord& source : plan.owners[owner].sources) {
        rtc::SourceAuditState audit;
        audit.lane = owner;
        audit.origin = parent_origin(owner);
        audit.accepted = 0;
        audit.durable = 0;
        state->sources.emplace(source.source.source_id, std::move(audit));
        rtc::ProjectionSourceRecord record;
        record.registration = registration;
        record.recorded_origin = parent_origin(owner);
        record.settings = rtc::ProjectionSettingsSlot{1, "{}", {}};
        record.definition = "rtp";
        table->emplace(source.source.source_id, std::move(record));
      }
    }
    state->projections = table.get();
    state->submission.client = std::move(client);
    state->submission.build_snapshot = [](std::uint64_t) {
      return nlohmann::json{{"sources", nlohmann::json::array()}};
    };
  }

  // With `real`, the owners prepare their sources for real through those steps (sockets and
  // engines); the initial publication is added by the test, as the owners publish none yet.
  rtc::OwnerLoopHooks hooks(std::vector<std::string> ids,
                            std::optional<rtc::OwnerLoopHooks> real = std::nullopt) {
    rtc::OwnerLoopHooks h = real ? *real : test_support::ready_owner_hooks(std::move(ids));
    auto lanes = producers;
    auto base = real ? std::make_shared<rtc::OwnerLoopHooks>(*real) : nullptr;
    h.prepare = [lanes, base](rtc::IoOwner& o, rtc::SourceLaunchRecord& record, std::uint64_t depth)
        -> std::expected<rtc::ReadinessEntry, std::string> {
      rtc::ReadinessEntry e;
      if (base) {
        auto prepared = rtc::prepare_source(o, record, depth, *base);
        if (!prepared) return prepared;
        e = std::move(*prepared);
      } else {
        e.source_id = record.source.source_id;
        e.instance_token = std::string(rtc::kNativeIdentityBytes, 'f');
        e.identity.instance_token = e.instance_token;
        e.identity.reported_identity = e.source_id;
        e.source_binding = record.source_binding;
        e.registration_sequence = record.registration_sequence;
      }
      for (std::uint64_t order : {1, 2}) {
        auto p = std::make_unique<rtc::AuditPublication>();
        p->source_id = e.source_id;
        p->origin = parent_origin(o.owner);
        p->lane = o.owner;
        p->audit_sequence = order - 1;
        p->order_key = order;
        p->bound = 10;
        p->projection_only = order == 1;
        if (order == 2) {
          rtc::AuditEvent event;
          event.source_id = e.source_id;
          event.alarm_id = e.source_id + ":silence";
          event.kind = "silence";
          event.state = "active";
          event.message = "Silence detected at start-up";
          event.monotonic_ns = 1;
          event.event_sequence = 1;
          p->events.push_back(std::move(event));
        }
        rtc::RuntimeProjection& q = p->projection;
        q.source_id = q.registration_source_id = e.source_id;
        q.origin = parent_origin(o.owner);
        q.sequence = 1;
        q.audit_prefix = order - 1;
        q.display_sequence = 3;
        q.time_ns = 1;
        q.settings_revision = 1;
        q.projected_policy = "{}";
        q.body.definition = "rtp";
        q.body.channels = 2;
        q.body.sample_rate = 48000;
        rtc::AuditLaneSlot slot;
        slot.kind = rtc::kAuditLanePublication;
        slot.publication = std::move(p);
        slot.sequence = order;
        if (!(*lanes)[o.owner].try_push(std::move(slot)))
          return std::unexpected(std::string("audit lane"));
        if (!o.publications.events.try_push(rtc::audit_publication_notice(1, order)))
          return std::unexpected(std::string("event ring"));
      }
      return e;
    };
    return h;
  }
};

class LocalRtcParentWithStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("local-rtc-parent-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = persistence::open_event_store((dir_ / "events.sqlite3").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    persistence::WorkerSetup setup;
    setup.seed_config = std::make_shared<const config::EditableConfig>(parent_config(4)->config);
    setup.config_owner = std::make_shared<config::ConfigOwner>();
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_ = std::make_shared<persistence::PersistenceClient>(std::move(*started));
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(persistence::stop_worker(*client_, std::chrono::seconds(5)));
    }
    std::filesystem::remove_all(dir_);
  }
  std::string rows() {
    const std::string command = "sqlite3 '" + (dir_ / "events.sqlite3").string() +
                                "' 'SELECT payload FROM events ORDER BY sequence'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }
  std::filesystem::path dir_;
  std::shared_ptr<persistence::PersistenceClient> client_;
};

TEST_F(LocalRtcParentWithStore, GoAfterTheInitialEventsOfFourSourcesAreStored) {
  ParentRun run(4, 2);
  ParentAuditBatch batch(run.in.plan, client_);
  run.in.audit = nullptr;
  run.in.write_initial_events = nullptr;
  run.in.audit_batch = batch.state;
  run.in.owner_hooks = batch.hooks(run.audit->ids);
  run.start();
  const auto go = run.startup_answer();
  ASSERT_TRUE(go.has_value()) << go.error();
  // GO waits for the store's answer: the rows are there once GO is.
  const std::string stored = rows();
  for (const std::string& id : run.audit->ids)
    EXPECT_NE(stored.find(R"({"source_id":")" + id + R"(","alarm_id":")" + id + ":silence"),
              std::string::npos)
        << stored;
  for (const auto& [id, record] : *batch.table) EXPECT_TRUE(record.stored.has_value()) << id;

  // Once running, what an owner publishes goes to the store through the audit batch. The owner
  // thread made its last push before its readiness, so this thread may take its lane's end.
  const std::string first = run.audit->ids[0];
  const std::uint64_t owner = batch.state->sources.at(first).lane;
  auto p = std::make_unique<rtc::AuditPublication>();
  p->source_id = first;
  p->origin = parent_origin(owner);
  p->lane = owner;
  p->audit_sequence = 2;
  p->order_key = 3;
  p->bound = 10;
  rtc::AuditEvent event;
  event.source_id = first;
  event.kind = "silence";
  event.state = "ok";
  event.message = "Silence cleared after GO";
  event.event_sequence = 2;
  p->events.push_back(std::move(event));
  p->projection = batch.table->at(first).stored.value();
  p->projection.sequence = p->projection.audit_prefix = 2;
  p->projection.display_sequence = 4;
  p->projection.time_ns = 2;
  rtc::AuditLaneSlot slot;
  slot.kind = rtc::kAuditLanePublication;
  slot.publication = std::move(p);
  ASSERT_TRUE((*batch.producers)[owner].try_push(std::move(slot)));
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = rows().find("Silence cleared after GO") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << rows();
  const auto answer = run.finish();
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(run.failure->raised());
}

TEST(LocalRtcParent, WithoutAnAuditBatchAnInitialPublicationFailsTheStart) {
  ParentRun run(1, 1);
  run.in.audit = nullptr;
  run.start();
  const auto go = run.startup_answer();
  ASSERT_FALSE(go.has_value());
  EXPECT_EQ(go.error(), "unknown initial publication");
  if (run.thread.joinable()) run.thread.join();
}

// ----- the supervisor's event and audit batch steps ------------------------------------------

rtc::AuditEvent parent_event(const std::string& source, const std::string& message) {
  rtc::AuditEvent e;
  e.source_id = source;
  e.alarm_id = source + ":silence";
  e.kind = "silence";
  e.state = "active";
  e.message = message;
  e.monotonic_ns = 7;
  e.event_sequence = 1;
  return e;
}

TEST(LocalRtcParentEvents, StorageHealthTurnsStaleAfterThreeSeconds) {
  persistence::StorageHealth seen;
  seen.active = true;
  seen.observation_state = "ok";
  seen.condition = "healthy";
  seen.observation_valid = true;
  seen.observed_monotonic_ns = "1000";
  const std::uint64_t now = 10'000'000'000;
  struct Case {
    const char* what;
    std::optional<server::StorageObservation> observation;
    const char* condition;
  };
  const Case cases[] = {
      {"no observation", std::nullopt, "observer_stale"},
      {"2.9 s old", server::StorageObservation{now - 2'900'000'000, seen}, "healthy"},
      {"3 s old", server::StorageObservation{now - 3'000'000'000, seen}, "healthy"},
      {"3.1 s old", server::StorageObservation{now - 3'100'000'000, seen}, "observer_stale"},
      {"after now", server::StorageObservation{now + 1, seen}, "observer_stale"},
  };
  for (const Case& c : cases) {
    const auto health = server::context_storage_health(c.observation, now);
    EXPECT_EQ(health.condition, c.condition) << c.what;
    EXPECT_EQ(health.observation_state, std::string(c.condition) == "healthy" ? "ok" : "unknown")
        << c.what;
  }
}

TEST(LocalRtcParentEvents, PcmStreamAuthoritySnapshots) {
  server::PcmStreamAuthority a;
  a.present = true;
  a.stream_id = "stream";
  a.authority_id = "authority";
  a.words = {1, 2};
  a.expiry_ns = 1'000;
  struct Case {
    const char* what;
    std::function<void(server::PcmStreamAuthority&)> change;
    std::uint64_t at;
    bool snapshot;
  };
  const Case cases[] = {
      {"valid", [](server::PcmStreamAuthority&) {}, 10, true},
      {"at time 0", [](server::PcmStreamAuthority&) {}, 0, false},
      {"at its expiry", [](server::PcmStreamAuthority&) {}, 1'000, false},
      {"absent", [](server::PcmStreamAuthority& x) { x.present = false; }, 10, false},
      {"inside its window", [](server::PcmStreamAuthority& x) { x.window = {{5, 20}}; }, 10, true},
      {"at its window's end", [](server::PcmStreamAuthority& x) { x.window = {{5, 10}}; }, 10,
       false},
      {"before its window", [](server::PcmStreamAuthority& x) { x.window = {{11, 20}}; }, 10,
       false},
      {"revoked",
       [](server::PcmStreamAuthority& x) {
         x.window = {{5, 20}};
         x.revoked = true;
       },
       10, false},
  };
  for (const Case& c : cases) {
    server::PcmStreamAuthority x = a;
    c.change(x);
    EXPECT_EQ(server::pcm_stream_authority_at(x, c.at).has_value(), c.snapshot) << c.what;
  }
  const auto snapshot = server::pcm_stream_authority_at(a, 10);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(server::pcm_stream_authority_still_valid(a, *snapshot, 10));
  EXPECT_TRUE(server::pcm_stream_authority_still_valid(a, *snapshot, 999));
  EXPECT_FALSE(server::pcm_stream_authority_still_valid(a, *snapshot, 9)) << "before the snapshot";
  EXPECT_FALSE(server::pcm_stream_authority_still_valid(a, *snapshot, 1'000)) << "expired";
  server::PcmStreamAuthority changed = a;
  changed.words.push_back(3);
  EXPECT_FALSE(server::pcm_stream_authority_still_valid(changed, *snapshot, 10));
  changed = a;
  changed.authority_id = "other";
  EXPECT_FALSE(server::pcm_stream_authority_still_valid(changed, *snapshot, 10));
}

TEST_F(LocalRtcParentWithStore, EventBatchesCarryTheirContextAndTheAuditBatchWaitsForItsReceipt) {
  // Pending events go with the next submission even when it brings nothing new.
  server::SupervisorEventState state;
  state.applied_revision = 12;
  state.pending_events.push_back(parent_event("src-0", "pending before the batch"));
  status::SubmissionContext submission;
  submission.client = client_;
  persistence::AuditBatch persistence_audit;
  std::vector<nlohmann::json> snapshots;
  server::EventContextSources context;
  context.sources_snapshot = [](std::uint64_t) {
    return nlohmann::json{{"sources", nlohmann::json::array()}};
  };
  submission.build_snapshot = [&snapshots](std::uint64_t) {
    snapshots.push_back(nlohmann::json::object());
    return nlohmann::json::object();
  };
  auto handed = server::submit_event_batch(state, {}, 5'000'000'000, context, submission,
                                           persistence_audit);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(*handed, 1u);
  EXPECT_TRUE(state.pending_events.empty());
  ASSERT_TRUE(state.batch_receipt.has_value());
  EXPECT_TRUE(snapshots.empty()) << "the caller's own snapshot builder is put back untouched";
  ASSERT_TRUE(submission.build_snapshot);

  // The audit batch is not consumed while that receipt is unsettled.
  auto lane = rtc::SpscRing::with_capacity<rtc::AuditLaneSlot>(4);
  ASSERT_TRUE(lane.has_value());
  rtc::AuditLaneTable lanes;
  lanes.lanes.push_back(rtc::AuditLane{std::move(lane->consumer), 0});
  rtc::SourceAuditMap sources;
  rtc::SourceAuditState source;
  source.origin = parent_origin(0);
  source.accepted = 0;
  source.durable = 0;
  sources.emplace("src-0", source);
  const auto inputs = [&] {
    return server::AuditStepInputs{lanes,
                                   sources,
                                   submission,
                                   persistence_audit,
                                   [](const rtc::AuditPublication&) {
                                     return std::expected<void, std::string>();
                                   },
                                   std::make_shared<rtc::ControlBacking>(),
                                   std::make_shared<rtc::RecorderControlBudget>(1u << 20),
                                   6'000'000'000};
  };
  EXPECT_EQ(server::consume_audit_batch(state, inputs()).error(), server::kConsumeBeforeReceipt);
  EXPECT_FALSE(state.audit_batch.has_value());
  for (int i = 0; i < 2000; ++i) {
    auto settled = rtc::settle_receipt(state.batch_receipt, sources);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    if (*settled == rtc::ReceiptProgress::Settled) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(state.batch_receipt.has_value()) << "the worker never answered";

  // An idle step creates the batch and keeps it; a step that submits leaves none behind.
  ASSERT_TRUE(server::consume_audit_batch(state, inputs()).has_value());
  EXPECT_TRUE(state.audit_batch.has_value());
  auto p = std::make_unique<rtc::AuditPublication>();
  p->source_id = "src-0";
  p->origin = parent_origin(0);
  p->audit_sequence = 1;
  p->order_key = 1;
  p->bound = 10;
  p->events.push_back(parent_event("src-0", "from the audit lane"));
  rtc::AuditLaneSlot slot;
  slot.kind = rtc::kAuditLanePublication;
  slot.publication = std::move(p);
  ASSERT_TRUE(lane->producer.try_push(std::move(slot)));
  ASSERT_TRUE(server::consume_audit_batch(state, inputs()).has_value());
  EXPECT_TRUE(state.batch_receipt.has_value());
  EXPECT_FALSE(state.audit_batch.has_value());
  for (int i = 0; i < 2000 && state.batch_receipt; ++i) {
    auto settled = rtc::settle_receipt(state.batch_receipt, sources);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sources.at("src-0").durable, 1u);
  const std::string stored = rows();
  EXPECT_NE(stored.find("pending before the batch"), std::string::npos) << stored;
  EXPECT_NE(stored.find("from the audit lane"), std::string::npos) << stored;
}

// ----- real senders into an in-process runtime ------------------------------------------------

std::shared_ptr<const rtc::AuthorityRecord> parent_peer_authority(const rtc::OwnerSourceState& s) {
  auto a = std::make_shared<rtc::AuthorityRecord>();
  a->source_id = s.owner->source_id;
  a->instance_key = s.owner->instance_token;
  a->epoch_a = std::make_shared<std::atomic<std::uint64_t>>(1);
  a->epoch_b = std::make_shared<std::atomic<std::uint64_t>>(1);
  a->state = std::make_shared<std::atomic<std::uint8_t>>(0);
  a->expected_epoch_a = a->expected_epoch_b = 1;
  rtc::rewrite_authority_window(*a, {1, 1, UINT64_MAX, UINT64_MAX, 3});
  return a;
}

int parent_peer_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define PEER_CHECK(cond, text) \
  do {                         \
    if (!(cond)) return text;  \
  } while (0)

// In a network namespace of its own: four sources on two owners, two fed by GStreamer and two
// by ffmpeg over loopback, while tshark counts what reaches their ports.
std::string parent_peers_run() {
  if (auto e = test_support::enter_network_namespace_with_multicast_loopback(); !e.empty())
    return e;
  if (parent_peer_shell("gst-inspect-1.0 rtpL16pay >/dev/null 2>&1") != 0 ||
      parent_peer_shell("ffmpeg -version >/dev/null 2>&1") != 0 ||
      parent_peer_shell("tshark -v >/dev/null 2>&1") != 0)
    return "skip: GStreamer, ffmpeg or tshark missing";
  // Two sources on each owner.
  std::vector<std::string> ids;
  std::array<int, 2> per_owner{};
  for (int i = 0; ids.size() < 4 && i < 1000; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    const auto placed = rtc::place_source(2, 1, id);
    if (placed && per_owner[placed->owner] < 2) {
      ++per_owner[placed->owner];
      ids.push_back(id);
    }
  }
  PEER_CHECK(ids.size() == 4, "placement");
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < ids.size(); ++i)
    docs.push_back(fmt::format(
        R"({{"source_id":"{}","label":"Peer","channels":2,"sample_rate":48000,)"
        R"("address":"127.0.0.1","port":{},"payload_type":96,"ssrc":{},"media_interface":"lo"}})",
        ids[i], 7100 + 2 * i, 0x2000 + i));
  auto config = std::make_shared<config::AppliedConfig>();
  config->config = test_support::config_with_sources(docs);
  config->revision = 1;
  PEER_CHECK(config->config.sources.size() == 4, "configuration");

  test_support::TempDir dir;
  auto opened = persistence::open_event_store(dir.path() + "/events.sqlite3");
  PEER_CHECK(opened, "event store");
  persistence::WorkerSetup setup;
  setup.seed_config = std::make_shared<const config::EditableConfig>(config->config);
  setup.config_owner = std::make_shared<config::ConfigOwner>();
  auto started = persistence::start_worker(std::move(*opened), std::move(setup));
  PEER_CHECK(started, "worker: " + started.error());
  auto client = std::make_shared<persistence::PersistenceClient>(std::move(*started));

  std::string outcome;
  {
    ParentRun run(4, 2, /*light=*/false, config);
    ParentAuditBatch batch(run.in.plan, client);
    rtc::OwnerLoopHooks real;
    real.authority = parent_peer_authority;
    real.getenv = [](const char*) -> const char* { return nullptr; };
    run.in.owner_hooks = batch.hooks(ids, real);
    auto counted_mutex = std::make_shared<std::mutex>();
    auto counted = std::make_shared<std::map<std::string, std::uint64_t>>();
    run.in.owner_hooks.retire = [counted_mutex, counted](rtc::IoOwner& o) {
      auto retired = rtc::finish_owner(o);
      if (retired) {
        std::lock_guard lock(*counted_mutex);
        for (const rtc::RetiredOwnerSource& r : retired->retired_sources)
          (*counted)[r.source_id] = r.counters.datagrams;
      }
      return retired;
    };
    run.in.audit = nullptr;
    run.in.write_initial_events = nullptr;
    run.in.audit_batch = batch.state;
    run.start();
    const auto go = run.startup_answer();
    if (!go) {
      outcome = "no GO: " + go.error();
      if (run.thread.joinable()) run.thread.join();
    } else {
      const auto names = parent_thread_names();
      for (const char* name : {"rtc-local-ctl", "rtc-io-0", "rtc-io-1", "pcm-check-0"})
        if (!names.contains(name)) outcome += std::string("no thread ") + name + "; ";

      // tshark first, stopped by its own process id once the senders are through.
      const std::string capture = dir.path() + "/peers.pcap";
      const std::string said = dir.path() + "/tshark.err";
      // Only async-signal-safe calls between fork and exec: other threads run here.
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const pid_t tshark = ::fork();
      if (tshark == 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execlp("tshark", "tshark", "-q", "-i", "lo", "-f", "udp portrange 7100-7107", "-w",
                 capture.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(quiet);
      ::close(err);
      const auto capturing = [&] {
        std::ifstream in(said);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return text.find("Capture started") != std::string::npos;
      };
      for (int i = 0; i < 1200 && !capturing(); ++i) std::this_thread::sleep_for(50ms);
      if (!capturing()) outcome += "tshark did not start; ";
      std::this_thread::sleep_for(200ms);
      for (std::size_t i = 0; i < 2; ++i)
        if (parent_peer_shell(fmt::format(
                "gst-launch-1.0 -q audiotestsrc is-live=true num-buffers=200 samplesperbuffer=48 ! "
                "audio/x-raw,format=S16BE,rate=48000,channels=2,layout=interleaved ! "
                "rtpL16pay pt=96 ssrc={} min-ptime=1000000 max-ptime=1000000 ! "
                "udpsink host=127.0.0.1 port={} >/dev/null 2>&1",
                0x2000 + i, 7100 + 2 * i)) != 0)
          outcome += "gst-launch failed; ";
      for (std::size_t i = 2; i < 4; ++i)
        if (parent_peer_shell(fmt::format(
                "ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=sample_rate=48000:duration=0.2 "
                "-ac 2 -af asetnsamples=n=48 -c:a pcm_s16be -payload_type 96 -ssrc {} -f rtp "
                "rtp://127.0.0.1:{} >/dev/null 2>&1",
                0x2000 + i, 7100 + 2 * i)) != 0)
          outcome += "ffmpeg failed; ";
      std::this_thread::sleep_for(500ms);
      ::kill(tshark, SIGINT);
      ::waitpid(tshark, nullptr, 0);
      const auto answer = run.finish();
      if (!answer) outcome += "terminal: " + answer.error() + "; ";

      // What tshark saw, per destination port.
      std::map<int, std::uint64_t> seen;
      {
        const std::string command = "tshark -r '" + capture + "' -T fields -e udp.dstport";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
          int port = 0;
          while (std::fscanf(pipe, "%d", &port) == 1) ++seen[port];
          ::pclose(pipe);
        }
      }
      std::lock_guard lock(*counted_mutex);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint64_t wire = seen[7100 + 2 * static_cast<int>(i)];
        const std::uint64_t got = counted->contains(ids[i]) ? counted->at(ids[i]) : 0;
        if (wire == 0 || got != wire)
          outcome += fmt::format("{}: counted {} tshark {}; ", ids[i], got, wire);
      }
      // The initial events are in the store.
      std::string stored;
      const std::string command =
          "sqlite3 '" + dir.path() + "/events.sqlite3' 'SELECT payload FROM events'";
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) stored.append(buffer, n);
        ::pclose(pipe);
      }
      for (const std::string& id : ids)
        if (stored.find(R"("source_id":")" + id + "\"") == std::string::npos)
          outcome += "no stored event of " + id + "; ";
    }
  }
  if (!persistence::stop_worker(*client, std::chrono::seconds(5))) outcome += "worker stop; ";
  return outcome;
}

#undef PEER_CHECK

TEST(LocalRtcParentPeers, GStreamerAndFfmpegFeedFourSourcesOnTwoOwners) {
  EXPECT_CHILD_OK(test_support::run_in_child(parent_peers_run));
}

}  // namespace
}  // namespace local_rtc_parent_test
