// The capture runtime start: the worker check's table, the delivery partition, the stand-in
// control thread (readiness, the not-captured report, resource samples, the terminal answer), a
// control thread that never answers, and the threads in start order.
#include <gtest/gtest.h>

#include "support/config_documents.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "config/owner.hpp"
#include "server/capture_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using node_roles::ProcessingTransport;

server::AuditOptions audit_with_io(std::uint16_t io) {
  server::AuditOptions a;
  a.io_threads = io;
  return a;
}

TEST(CaptureWorkers, CheckTable) {
  struct Case {
    std::uint16_t audit_io, saved_io, checkers;
    std::optional<ProcessingTransport> transport;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {1, 0, 1, {}, ""},
      {1, 1, 64, ProcessingTransport::Udp, ""},
      {3, 3, 2, {}, ""},
      {1, 0, 0, {}, server::kCheckerThreadCount},
      {1, 0, 65, {}, server::kCheckerThreadCount},
      {2, 0, 1, {}, server::kAuditIoCount},
      {2, 3, 1, {}, server::kAuditIoCount},
      {1, 1, 1, ProcessingTransport::Packet, server::kAuditReplacesPacketTransport},
      // The checker count is checked first.
      {2, 3, 0, ProcessingTransport::Packet, server::kCheckerThreadCount},
  };
  for (const Case& c : cases) {
    auto checked = server::check_capture_workers(audit_with_io(c.audit_io), c.saved_io, c.checkers,
                                                 c.transport);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->io_owners, std::max<std::uint16_t>(c.saved_io, 1));
      EXPECT_EQ(checked->checker_threads, c.checkers);
      EXPECT_EQ(checked->packet_slots_per_io, 4096u);
    } else {
      EXPECT_EQ(checked.error(), c.error) << c.audit_io << " " << c.saved_io << " " << c.checkers;
    }
  }
}

TEST(CaptureWorkers, DeliveryPartition) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(server::partition_notification_destinations(3, 2, 0), (V{0, 2}));
  EXPECT_EQ(server::partition_notification_destinations(3, 2, 1), (V{1}));
  EXPECT_EQ(server::partition_notification_destinations(1, 1, 0), (V{0}));
  EXPECT_EQ(server::partition_notification_destinations(0, 0, 0), V{});
}

// Thread names as the kernel shows them.
std::vector<std::string> kernel_names(const std::vector<common::NamedThread>& threads) {
  std::vector<std::string> names;
  for (const auto& thread : threads) {
    char name[16] = {};
    pthread_getname_np(const_cast<common::NamedThread&>(thread).native_handle(), name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

class CaptureRuntimeStart : public ::testing::Test {
 protected:
  server::CaptureRuntimeInputs inputs(bool ptp_enabled) {
    // A configuration the launch plan accepts: it validates it before it places the source.
    auto applied = std::make_shared<config::AppliedConfig>();
    applied->config = test_support::config_with_sources({test_support::source_json("studio")});
    applied->revision = 1;
    server::CaptureRuntimeInputs in;
    in.audit = server::AuditOptions{};
    in.config = applied;
    in.ptp.enabled = ptp_enabled;
    in.ptp.poll_ms = 20;
    in.monitor = monitor_;
    in.service_stop = stop_;
    return in;
  }
  void end(server::CaptureRuntime& runtime) {
    stop_->raise();
    if (runtime.control) runtime.control->close();
    for (auto& thread : runtime.threads) thread.join();
  }

  status::SharedMonitorState monitor_ = status::make_monitor_state();
  common::SharedStopFlag stop_ = common::make_stop_flag();
};

TEST_F(CaptureRuntimeStart, ThreadsInStartOrderAndTheTerminal) {
  server::CaptureRuntime runtime;
  ASSERT_TRUE(server::start_capture_runtime(inputs(true), runtime));
  // The launch plan placed the one source and registered it once.
  ASSERT_NE(runtime.plan, nullptr);
  EXPECT_EQ(runtime.plan->summary.enabled_sources, 1u);
  EXPECT_EQ(runtime.registrations, 1u);
  // Each thread names itself as it begins, and the control thread samples resources right after
  // its readiness answer: both are awaited briefly.
  const std::vector<std::string> want = {"rtc-local-ctl", "interface-statu", "clock-health"};
  for (int i = 0; i < 100 && kernel_names(runtime.threads) != want; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kernel_names(runtime.threads), want);
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(monitor_->mutex);
    if (!monitor_->state.resources.is_null()) break;
    monitor_->mutex.unlock();
    std::this_thread::sleep_for(10ms);
    monitor_->mutex.lock();
  }
  {
    std::lock_guard lock(monitor_->mutex);
    const auto& entry = monitor_->state.supervision.at("studio");
    EXPECT_EQ(entry["state"], "not_captured");
    EXPECT_EQ(entry["shared_pcm_available"], false);
    EXPECT_EQ(entry["pcm_error"], server::kSourceNotCaptured);
    EXPECT_EQ(monitor_->state.resources["scope"], "backend_and_supplied_engine_processes");
  }
  const auto cutoff = std::chrono::steady_clock::now() + 5s;
  ASSERT_TRUE(server::request(*runtime.terminal, cutoff));
  auto completion =
      server::run_local_terminal(runtime, server::requested_cutoff(*runtime.terminal));
  ASSERT_TRUE(completion) << completion.error();
  EXPECT_GT(completion->completed_monotonic_ns, 0u);
  // The control thread ends after its terminal answer; a second request finds nobody.
  runtime.threads[0].join();
  auto again = server::run_local_terminal(runtime, std::chrono::steady_clock::now() + 200ms);
  EXPECT_FALSE(again);
  end(runtime);
}

TEST_F(CaptureRuntimeStart, WithoutPtpNoClockHealthThread) {
  server::CaptureRuntime runtime;
  ASSERT_TRUE(server::start_capture_runtime(inputs(false), runtime));
  EXPECT_EQ(runtime.threads.size(), 2u);
  end(runtime);
}

TEST_F(CaptureRuntimeStart, RefusalsBeforeAnyThread) {
  server::CaptureRuntime runtime;
  auto in = inputs(false);
  in.audit.reset();
  EXPECT_EQ(server::start_capture_runtime(in, runtime).error().message(),
            server::kAuditOptionsAbsent);
  in = inputs(false);
  in.checker_threads = 0;
  EXPECT_EQ(server::start_capture_runtime(in, runtime).error().message(),
            server::kCheckerThreadCount);
  EXPECT_TRUE(runtime.threads.empty());
  EXPECT_EQ(runtime.control, nullptr);
}

TEST_F(CaptureRuntimeStart, ControlThreadThatNeverAnswers) {
  server::CaptureRuntime runtime;
  auto in = inputs(false);
  in.silent_control = true;
  in.readiness_wait = 300ms;
  const auto began = std::chrono::steady_clock::now();
  auto started = server::start_capture_runtime(in, runtime);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("local startup ACK: "))
      << started.error().message();
  EXPECT_GE(waited, 300ms);
  // The control thread is in the list for the stop to end it; no service thread started.
  EXPECT_EQ(runtime.threads.size(), 1u);
  EXPECT_NE(runtime.control, nullptr);
  end(runtime);
}

}  // namespace
