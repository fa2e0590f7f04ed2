// The analysis service's lifecycle: start checks, the start-up barrier, the stop's receipt and
// the status document the roles view shows.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/service.hpp"

namespace service_test {

using namespace audio_monitor;

std::vector<AnalysisWorker> workers_of(const SoftwareService& service,
                                       std::vector<std::uint64_t> indices = {}) {
  std::vector<AnalysisWorker> workers;
  if (indices.empty())
    for (const OwnerDefinition& d : service.owners) indices.push_back(d.owner);
  for (std::uint64_t i : indices) {
    AnalysisWorker w = make_analysis_worker(service.owners.at(0));
    w.owner = i;
    workers.push_back(std::move(w));
  }
  return workers;
}

TEST(AnalysisServiceTest, StartRefusesWrongCountsIndicesAndContexts) {
  struct Case {
    std::uint8_t handle_owners;
    std::vector<std::uint64_t> indices;
    bool foreign;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {2, {0, 1, 2}, false, kOwnerCountText},
      {3, {0, 0, 2}, false, kWorkersNotExact},
      {3, {1, 2, 3}, false, kWorkersNotExact},
      {1, {0}, true, kWorkersNotExact},
  };
  for (const Case& c : cases) {
    auto service = analysis_rig::make_service(4);
    auto handle = new_handle(c.handle_owners, common::make_stop_flag());
    auto workers = workers_of(service, c.indices);
    if (c.foreign) workers[0].context = analysis_rig::make_service(1).context;
    auto started = start_analysis(handle, std::move(workers), service.context, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // Nothing started: the handle is still usable.
    EXPECT_EQ(handle->started_mask.load(), 0);
    EXPECT_EQ(handle->state(), AnalysisLifecycle::Starting);
  }
}

TEST(AnalysisServiceTest, IdleGracefulStopIsCleanWithAZeroReceipt) {
  for (std::uint8_t owners : {1, 3, 4}) {
    auto service = analysis_rig::make_service(owners);
    auto failure = common::make_stop_flag();
    auto handle = new_handle(owners, failure);
    auto started = start_analysis(handle, workers_of(service), service.context, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    auto running = write_worker_status(*handle, owners);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["effective"]["workers"], owners);
    EXPECT_EQ(running["terminal_outcome"], nullptr);
    EXPECT_EQ(service.context->admission->word.load(), 0u);

    // A second start of the same handle.
    auto again = start_analysis(handle, workers_of(service), service.context, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kRuntimeAlreadyUsed);

    EXPECT_TRUE(stop_and_join(*started, true));
    EXPECT_TRUE(stop_and_join(*started, true));  // reports the stored outcome
    auto joined = write_worker_status(*handle, owners);
    EXPECT_EQ(joined["state"], "joined");
    EXPECT_EQ(joined["terminal_outcome"], "clean");
    EXPECT_EQ(joined["effective"], nullptr);
    const nlohmann::json zero = {{"accepted", "0"}, {"handled", "0"}, {"discarded", "0"},
                                 {"failed", "0"},   {"residual", "0"}};
    EXPECT_EQ(joined["lifecycle"], zero);
    EXPECT_EQ(joined["queue_cells"], 256);
    EXPECT_EQ(joined["queue_bytes"], 4194304);
    EXPECT_EQ(joined["stack_bytes_per_owner"], 2097152);
    EXPECT_FALSE(failure->is_set());
  }
}

TEST(AnalysisServiceTest, OwnerThreadsCarryTheirNames) {
  auto service = analysis_rig::make_service(2);
  auto handle = new_handle(2, common::make_stop_flag());
  auto started = start_analysis(handle, workers_of(service), service.context, std::nullopt);
  ASSERT_TRUE(started);
  std::set<std::string> names;
  for (OwnerThread& owner : started->owners) {
    names.insert(owner.thread.name());
    char kernel[16] = {};
    pthread_getname_np(owner.thread.native_handle(), kernel, sizeof kernel);
    EXPECT_EQ(std::string(kernel).rfind("mon-analysis-", 0), 0u) << kernel;
  }
  EXPECT_EQ(names, (std::set<std::string>{"monitor-analysis-0", "monitor-analysis-1"}));
  EXPECT_TRUE(stop_and_join(*started, true));
}

TEST(AnalysisServiceTest, LateOwnerFailsTheBarrierAndTheJoinStillCompletes) {
  auto service = analysis_rig::make_service(2);
  auto handle = new_handle(2, common::make_stop_flag());
  StartOptions options;
  options.barrier = std::chrono::milliseconds(50);
  options.before_start = [](std::uint64_t index) {
    if (index == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto started =
      start_analysis(handle, workers_of(service), service.context, std::nullopt, options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kStartupBarrierFailed);
  auto status = write_worker_status(*handle, 2);
  EXPECT_EQ(status["state"], "joined");
  EXPECT_EQ(status["terminal_outcome"], "incomplete");
  EXPECT_TRUE(handle->failure->is_set());
  EXPECT_EQ(handle->running_mask.load(), 0);
  EXPECT_TRUE(is_admission_closed_idle(*service.context->admission));
}

TEST(AnalysisServiceTest, StopAfterAnAbortIsIncomplete) {
  auto service = analysis_rig::make_service(2);
  auto handle = new_handle(2, common::make_stop_flag());
  auto started = start_analysis(handle, workers_of(service), service.context, std::nullopt);
  ASSERT_TRUE(started);
  abort_analysis(*handle, *service.context);
  EXPECT_EQ(write_worker_status(*handle, 2)["state"], "failed");
  EXPECT_EQ(write_worker_status(*handle, 2)["terminal_outcome"], "incomplete");
  auto stopped = stop_and_join(*started, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kLifecycleIncomplete);
  auto status = write_worker_status(*handle, 2);
  EXPECT_EQ(status["state"], "joined");
  EXPECT_EQ(status["terminal_outcome"], "incomplete");
  EXPECT_FALSE(service.context->lifecycle_available.load());
}

TEST(AnalysisServiceTest, StatusShowsFailedWhileAnOwnerIsMissing) {
  Handle handle;
  handle.owner_count = 2;
  handle.failure = common::make_stop_flag();
  handle.lifecycle.store(static_cast<std::uint8_t>(AnalysisLifecycle::Running));
  handle.running_mask.store(1);
  auto status = write_worker_status(handle, 2);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["effective"], nullptr);
  EXPECT_EQ(status["terminal_outcome"], "incomplete");
  handle.running_mask.store(3);
  status = write_worker_status(handle, 3);
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["desired_workers"], 3);
  EXPECT_EQ(status["effective"]["owner_ids"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(status["effective"]["coordinator_owner"], 0);
}

TEST(AnalysisServiceTest, AdmittedBlocksAreMeasuredAndAccountedAtTheStop) {
  auto service = analysis_rig::make_service(2);
  const std::string id = analysis_rig::source_id(5);
  OwnerToken token = analysis_rig::admit(service.context, id, 2, 48000);
  auto handle = new_handle(2, common::make_stop_flag());
  auto started = start_analysis(handle, workers_of(service), service.context, std::nullopt);
  ASSERT_TRUE(started);
  std::uint64_t admitted = 0;
  for (std::uint64_t i = 0; i < 20; ++i) {
    const std::uint64_t now = common::uptime_raw_now_ns();
    auto r = admit_analysis_block(service.context, token.entry,
                                  analysis_rig::block_at(id, 48000, 2, i, now),
                                  analysis_rig::sine_block(48000, 2, i * 480), now);
    if (r.outcome == AdmissionOutcome::Admitted) ++admitted;
  }
  EXPECT_EQ(admitted, 20u);
  EXPECT_TRUE(stop_and_join(*started, true));
  const LifecycleReceipt& receipt = handle->receipt;
  EXPECT_EQ(receipt.accepted, 20u);
  EXPECT_EQ(receipt.handled + receipt.discarded, 20u);
  EXPECT_EQ(receipt.failed, 0u);
  EXPECT_EQ(receipt.residual, 0u);
}

}  // namespace service_test
