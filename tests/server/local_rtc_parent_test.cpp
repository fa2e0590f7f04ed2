// The control thread with real owner and checker threads: GO with no source and with four on two
// owners, the answers of a cancelled, late or failed start, the launch failure, the panic and
// cleanup lines, the global stop, and the thread names the kernel shows.
#include "server/local_rtc_parent.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/local_owner_teardown.hpp"
#include "support/config_documents.hpp"
#include "support/control_thread_fakes.hpp"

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

  ParentRun(std::size_t sources, std::uint64_t owners, bool light = true) {
    auto config = parent_config(sources);
    rtc::LaunchInputs launch;
    launch.config = config;
    launch.source_binding = 11;
    launch.runtime_binding = 11;
    launch.limits.io_owners = owners;
    launch.limits.checker_threads = 1;
    launch.limits.packet_slots = 16;
    launch.limits.native_ceiling = std::uint64_t{1} << 50;
    launch.limits.fixed_ceiling = std::uint64_t{1} << 50;
    std::uint64_t registrations = 0;
    auto plan = rtc::build_launch_plan(launch, registrations);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error());
    in.plan = std::move(*plan);
    in.startup_revision = 1;
    in.desired_config = [config] { return config; };
    in.startup_deadline = std::chrono::steady_clock::now() + 5s;
    auto [s, sr] = server::make_control_answer();
    auto [t, tr] = server::make_control_answer();
    in.startup_reply = std::move(s);
    in.terminal_reply = std::move(t);
    startup.emplace(std::move(sr));
    terminal.emplace(std::move(tr));
    for (const auto& source : config->config.sources) audit->ids.push_back(source.source_id);
    in.audit = audit;
    in.write_initial_events = [](std::vector<rtc::InitialEventRecord> events,
                                 const common::RawClockPair&) {
      return std::expected<rtc::InitialReceipt, std::string>(
          rtc::InitialReceipt{1, events.size(), true});
    };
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

}  // namespace
}  // namespace local_rtc_parent_test
