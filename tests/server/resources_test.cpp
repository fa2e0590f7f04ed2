// The resource document: baselines across calls, the 256-process cap, duplicate and own IDs,
// processes that end between calls, and the real /proc of this process.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "server/resources.hpp"

namespace {

using platform::ProcessReadError;
using platform::ProcessUsage;

struct FakeProcesses {
  std::map<pid_t, std::expected<ProcessUsage, ProcessReadError>> table;
  server::ResourceSampler sampler() {
    server::ResourceSampler s;
    s.backend_pid = 10;
    s.rss_scale = 4096;
    s.ticks_per_second = 100;
    s.read = [this](pid_t pid) -> std::expected<ProcessUsage, ProcessReadError> {
      auto found = table.find(pid);
      if (found == table.end()) return std::unexpected(ProcessReadError::NotFound);
      return found->second;
    };
    return s;
  }
};

ProcessUsage usage_of(std::uint64_t ticks, std::uint64_t pages, std::uint64_t start = 500) {
  ProcessUsage u;
  u.user_ticks = ticks;
  u.resident_pages = pages;
  u.start_ticks = start;
  return u;
}

TEST(ServerResources, BackendBaselineThenCpu) {
  FakeProcesses fake;
  fake.table[10] = usage_of(100, 10);
  auto sampler = fake.sampler();
  auto first = server::sample_resources(sampler, {}, 1'000'000'000);
  EXPECT_EQ(first["available"], true);
  EXPECT_EQ(first["scope"], "backend_and_supplied_engine_processes");
  EXPECT_EQ(first["sampled_processes"], 1);
  EXPECT_EQ(first["rss_bytes"], 40960);
  EXPECT_EQ(first["rss_complete"], true);
  EXPECT_TRUE(first["cpu_cores"].is_null());
  EXPECT_EQ(first["cpu_complete"], false);
  EXPECT_EQ(first["partial"], true);
  EXPECT_EQ(first["processes"][0]["role"], "backend");
  EXPECT_EQ(first["processes"][0]["cpu_status"], "baseline_or_reset");
  EXPECT_EQ(first["temperatures"], (nlohmann::json{{"available", false},
                                                   {"reason", "unsupported_platform"},
                                                   {"zones", nlohmann::json::array()}}));
  EXPECT_EQ(first["max_child_pids"], 256);

  // Half a core: 50 ticks (0.5 s) of CPU over one second.
  fake.table[10] = usage_of(150, 10);
  auto second = server::sample_resources(sampler, {}, 2'000'000'000);
  EXPECT_DOUBLE_EQ(second["cpu_cores"].get<double>(), 0.5);
  EXPECT_EQ(second["processes"][0]["cpu_status"], "available");
  EXPECT_EQ(second["cpu_complete"], true);
  EXPECT_EQ(second["partial"], false);
  // Members come out in ascending byte order.
  EXPECT_TRUE(second.dump().starts_with(R"({"available":true,"cpu_complete":true,"cpu_cores":)"));
}

TEST(ServerResources, RestartedOrEndedProcessesStartAfresh) {
  FakeProcesses fake;
  fake.table[10] = usage_of(100, 10);
  fake.table[20] = usage_of(100, 1);
  auto sampler = fake.sampler();
  const std::vector<pid_t> engines = {20, 20, 10};
  auto first = server::sample_resources(sampler, engines, 1'000'000'000);
  EXPECT_EQ(first["requested_child_entries"], 3);
  EXPECT_EQ(first["sampled_processes"], 2) << "duplicates and the backend are sampled once";
  EXPECT_EQ(first["processes"][1]["role"], "engine");

  // Process 20 restarted under the same ID (another start time): no CPU value for it.
  fake.table[20] = usage_of(300, 1, 999);
  auto second = server::sample_resources(sampler, engines, 2'000'000'000);
  EXPECT_EQ(second["processes"][1]["cpu_status"], "baseline_or_reset");
  EXPECT_EQ(second["cpu_sampled_processes"], 1);

  // It ends: an unavailable entry, and it leaves the baseline.
  fake.table.erase(20);
  auto third = server::sample_resources(sampler, engines, 3'000'000'000);
  EXPECT_EQ(third["unavailable_processes"],
            nlohmann::json::parse(R"([{"pid":20,"reason":"not_found"}])"));
  EXPECT_EQ(third["rss_complete"], false);
  fake.table[20] = usage_of(400, 1, 999);
  auto fourth = server::sample_resources(sampler, engines, 4'000'000'000);
  EXPECT_EQ(fourth["processes"][1]["cpu_status"], "baseline_or_reset");

  // A zombie counts as invalid data.
  fake.table[20]->ended = true;
  auto fifth = server::sample_resources(sampler, engines, 5'000'000'000);
  EXPECT_EQ(fifth["unavailable_processes"][0]["reason"], "invalid_data");
}

TEST(ServerResources, CapsTheEngineList) {
  FakeProcesses fake;
  fake.table[10] = usage_of(1, 1);
  std::vector<pid_t> engines;
  for (pid_t pid = 1000; pid < 1300; ++pid) {
    engines.push_back(pid);
    fake.table[pid] = usage_of(1, 1);
  }
  auto sampler = fake.sampler();
  auto document = server::sample_resources(sampler, engines, 1);
  EXPECT_EQ(document["requested_child_entries"], 300);
  EXPECT_EQ(document["omitted_child_entries"], 44);
  EXPECT_EQ(document["sampled_processes"], 257);
  EXPECT_EQ(document["rss_complete"], false);

  // Negative and zero IDs are invalid data; a missing RSS scale measures no RSS.
  sampler.rss_scale.reset();
  const std::vector<pid_t> odd = {0, -5};
  auto refused = server::sample_resources(sampler, odd, 2);
  EXPECT_EQ(refused["unavailable_processes"],
            nlohmann::json::parse(R"([{"pid":-5,"reason":"invalid_data"},)"
                                  R"({"pid":0,"reason":"invalid_data"},)"
                                  R"({"pid":10,"reason":"rss_unavailable"}])"));
  EXPECT_TRUE(refused["rss_bytes"].is_null());
}

TEST(ServerResources, SamplesThisProcess) {
  auto sampler = server::make_resource_sampler();
  auto document = server::sample_resources(sampler, {}, 1);
  EXPECT_EQ(document["available"], true) << document.dump();
  EXPECT_GT(document["rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(document["unavailable_processes"], nlohmann::json::array());
}

}  // namespace
