// The launch plan: ceilings exactly met and one byte short, the settled event depth, checker
// thread and datagram edges, placement independent of order, registrations, identities, the
// summary, and the collection of owner exits.
#include "rtc/local_facade.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "support/config_documents.hpp"

#include <nlohmann/json.hpp>

#include "persistence/service.hpp"
#include "persistence/worker.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kPlanCeilingHuge = std::uint64_t{1} << 50;

config::AppliedConfigRef applied_plan_config(const std::vector<std::string>& sources) {
  auto c = std::make_shared<config::AppliedConfig>();
  c->config = test_support::config_with_sources(sources);
  c->revision = 1;
  return c;
}

std::string disabled_plan_source(std::string_view id, int port) {
  std::string s = test_support::source_json(id, port);
  s.insert(s.size() - 1, R"(,"enabled":false)");
  return s;
}

LaunchInputs plan_inputs_for(config::AppliedConfigRef config) {
  LaunchInputs in;
  in.config = std::move(config);
  in.source_binding = 11;
  in.runtime_binding = 11;
  in.limits.io_owners = 1;
  in.limits.recorder_lanes = 1;
  in.limits.checker_threads = 2;
  in.limits.packet_slots = 64;
  in.limits.native_ceiling = kPlanCeilingHuge;
  in.limits.fixed_ceiling = kPlanCeilingHuge;
  return in;
}

std::expected<LocalLaunchPlan, std::string> plan_from(const LaunchInputs& in) {
  std::uint64_t registrations = 0;
  return build_launch_plan(in, registrations);
}

TEST(RtcLaunchPlan, DisabledSourcesOnly) {
  const auto config =
      applied_plan_config({disabled_plan_source("a", 5004), disabled_plan_source("b", 5006)});
  auto in = plan_inputs_for(config);
  in.limits.io_owners = 2;
  auto plan = plan_from(in);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->summary.enabled_sources, 0u);
  ASSERT_EQ(plan->owners.size(), 2u);
  for (const auto& owner : plan->owners) EXPECT_TRUE(owner.sources.empty());
  EXPECT_EQ(plan->bounds.event_depth, 32u);
  std::uint64_t routed = 0;
  for (const std::uint64_t n : plan->checker_routing) routed += n;
  EXPECT_EQ(routed, 2u);  // disabled sources are routed all the same
  // And they count among the receive observation records: one more disabled source costs one.
  auto more = plan_inputs_for(
      applied_plan_config({disabled_plan_source("a", 5004), disabled_plan_source("b", 5006),
                           disabled_plan_source("c", 5008)}));
  more.limits.io_owners = 2;
  auto bigger = plan_from(more);
  ASSERT_TRUE(bigger.has_value());
  EXPECT_EQ(bigger->summary.fixed_records_bytes - plan->summary.fixed_records_bytes,
            LaunchRecordSizes::receive_observation + LaunchRecordSizes::checker_routing_entry + 1 +
                32);  // observation, routing entry, identity and recording entry
}

TEST(RtcLaunchPlan, SettledEventDepthAndRegistrations) {
  // One owner: three sources at publication depth 16 need 48 slots.
  auto three = plan_from(plan_inputs_for(applied_plan_config(
      {test_support::source_json("a", 5004), test_support::source_json("b", 5006),
       test_support::source_json("c", 5008)})));
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->bounds.event_depth, 48u);
  ASSERT_EQ(three->owners[0].sources.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& record = three->owners[0].sources[i];
    EXPECT_EQ(record.registration_sequence, i + 1);
    EXPECT_EQ(record.runtime_nonce, three->runtime_nonce);
    EXPECT_EQ(std::string(record.native.name), record.source.source_id);
  }
  auto two = plan_from(plan_inputs_for(applied_plan_config(
      {test_support::source_json("a", 5004), test_support::source_json("b", 5006)})));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->bounds.event_depth, 32u);
  EXPECT_EQ(two->summary.enabled_sources, 2u);

  // The caller's counter goes on from where it was.
  auto in = plan_inputs_for(applied_plan_config({test_support::source_json("a", 5004)}));
  std::uint64_t registrations = std::numeric_limits<std::uint64_t>::max();
  auto exhausted = build_launch_plan(in, registrations);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), "RTC registration exhausted");
}

TEST(RtcLaunchPlan, LimitEdges) {
  const auto config = applied_plan_config({test_support::source_json("a", 5004)});
  struct Case {
    const char* name;
    void (*arrange)(LaunchInputs&);
    const char* text;
  };
  const Case cases[] = {
      {"checker 0", [](LaunchInputs& i) { i.limits.checker_threads = 0; },
       "checker thread count must be 1..=64"},
      {"checker 65", [](LaunchInputs& i) { i.limits.checker_threads = 65; },
       "checker thread count must be 1..=64"},
      {"checker 64", [](LaunchInputs& i) { i.limits.checker_threads = 64; }, nullptr},
      {"datagram 65536", [](LaunchInputs& i) { i.limits.datagram_bytes = 65'536; }, nullptr},
      {"datagram 65537", [](LaunchInputs& i) { i.limits.datagram_bytes = 65'537; },
       "local packet geometry overflow"},
      {"no slots", [](LaunchInputs& i) { i.limits.packet_slots = 0; },
       "local packet geometry overflow"},
      {"binding 0", [](LaunchInputs& i) { i.source_binding = 0; },
       "invalid local launch scope/limits"},
      {"no owners", [](LaunchInputs& i) { i.limits.io_owners = 0; },
       "invalid local launch scope/limits"},
      {"lane overflow",
       [](LaunchInputs& i) {
         i.limits.io_owners = std::uint64_t{1} << 33;
         i.limits.recorder_lanes = std::uint64_t{1} << 33;
       },
       "lane overflow"},
      {"reply depth 0", [](LaunchInputs& i) { i.limits.reply_depth = 0; },
       "invalid local runtime bounds"},
      {"zero poll", [](LaunchInputs& i) { i.limits.poll_interval = {}; },
       "invalid local runtime bounds"},
      {"event depth too wide",
       [](LaunchInputs& i) { i.limits.event_depth = std::uint64_t{1} << 32; },
       "local runtime record overflow"},
      {"native ceiling", [](LaunchInputs& i) { i.limits.native_ceiling = 1; },
       "local C/packet allocations exceed explicit ceiling"},
      {"checker coordination", [](LaunchInputs& i) { i.limits.fixed_ceiling = 1; },
       "checker coordination exceeds original fixed ceiling"},
      {"no random",
       [](LaunchInputs& i) { i.random = [](std::span<std::uint8_t>) { return false; }; },
       "local runtime nonce unavailable"},
      {"zero nonce",
       [](LaunchInputs& i) {
         i.random = [](std::span<std::uint8_t> out) {
           std::fill(out.begin(), out.end(), 0);
           return true;
         };
       },
       "local alarm process identity invalid"},
  };
  for (const Case& c : cases) {
    auto in = plan_inputs_for(config);
    c.arrange(in);
    auto plan = plan_from(in);
    ASSERT_EQ(plan.has_value(), c.text == nullptr) << c.name << ": " << (plan ? "" : plan.error());
    if (c.text != nullptr) {
      EXPECT_EQ(plan.error(), c.text) << c.name;
    }
  }
}

TEST(RtcLaunchPlan, FixedCeilingExactlyAndOneByteShort) {
  auto in = plan_inputs_for(applied_plan_config({test_support::source_json("a", 5004)}));
  auto measured = plan_from(in);
  ASSERT_TRUE(measured.has_value());
  in.limits.fixed_ceiling = measured->summary.fixed_records_bytes;
  in.limits.native_ceiling = measured->summary.native_packet_bytes;
  auto exact = plan_from(in);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->ledgers.retained.outstanding, exact->summary.fixed_records_bytes);
  EXPECT_EQ(exact->ledgers.output.outstanding, exact->summary.native_packet_bytes);
  EXPECT_EQ(exact->fixed_reservation.amount(), exact->summary.fixed_records_bytes);

  auto short_fixed = in;
  short_fixed.limits.fixed_ceiling -= 1;
  EXPECT_EQ(plan_from(short_fixed).error(), "local fixed records/stacks exceed explicit ceiling");
  auto short_native = in;
  short_native.limits.native_ceiling -= 1;
  EXPECT_EQ(plan_from(short_native).error(), "local C/packet allocations exceed explicit ceiling");
}

TEST(RtcLaunchPlan, PlacementIgnoresConfigurationOrder) {
  const std::vector<std::string> ids = {"studio-a", "studio-b", "studio-c", "studio-d", "abc"};
  std::vector<std::string> forward, backward;
  for (std::size_t i = 0; i < ids.size(); ++i)
    forward.push_back(test_support::source_json(ids[i], 5004 + 2 * static_cast<int>(i)));
  backward.assign(forward.rbegin(), forward.rend());
  auto place = [&](const std::vector<std::string>& sources) {
    auto in = plan_inputs_for(applied_plan_config(sources));
    in.limits.io_owners = 4;
    in.limits.checker_threads = 3;
    auto plan = plan_from(in);
    EXPECT_TRUE(plan.has_value());
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> where;
    for (std::size_t o = 0; o < plan->owners.size(); ++o)
      for (const auto& r : plan->owners[o].sources)
        where[r.source.source_id] = {o, r.checker_index};
    return where;
  };
  const auto a = place(forward);
  EXPECT_EQ(a, place(backward));
  EXPECT_EQ(a.at("abc").first, 0u);  // the worked example: owner 0 of 4
}

TEST(RtcLaunchPlan, CheckerIdentityAdvancesPerPlan) {
  auto in = plan_inputs_for(applied_plan_config({test_support::source_json("a", 5004)}));
  auto first = plan_from(in);
  auto second = plan_from(in);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(first->checker_runtime_identity, 1u);
  EXPECT_EQ(second->checker_runtime_identity, first->checker_runtime_identity + 1);
  EXPECT_NE(first->runtime_nonce, second->runtime_nonce);
  for (const auto& owner : first->owners)
    EXPECT_EQ(owner.checker_runtime_identity, first->checker_runtime_identity);
}

TEST(RtcLaunchPlan, SummaryLine) {
  auto in = plan_inputs_for(applied_plan_config({test_support::source_json("a", 5004)}));
  auto plan = plan_from(in);
  ASSERT_TRUE(plan.has_value());
  const std::string debug = plan_summary_debug(plan->summary);
  EXPECT_TRUE(
      debug.starts_with("LocalPlanSummary { configured_io_threads: 1, enabled_sources: 1, "
                        "native_packet_bytes: "))
      << debug;
  EXPECT_TRUE(debug.ends_with(", excludes_variable_payloads: true }")) << debug;
}

TEST(RtcLaunchPlan, RingAndMatrixArithmetic) {
  RuntimeBounds b{1, 2, 2, 32, 4096, std::chrono::milliseconds(1)};
  EXPECT_FALSE(runtime_ring_bytes(b, 0).has_value());
  const auto one = runtime_ring_bytes(b, 1).value();
  const auto two = runtime_ring_bytes(b, 2).value();
  EXPECT_EQ(two - one, one - LaunchRecordSizes::per_runtime_record);
  b.event_depth = std::uint64_t{1} << 32;
  EXPECT_FALSE(runtime_ring_bytes(b, 1).has_value());

  EXPECT_FALSE(checker_matrix_bytes(1, {1}, 0).has_value());
  EXPECT_FALSE(checker_matrix_bytes(1, {1}, std::uint64_t{1} << 32).has_value());
  EXPECT_FALSE(checker_matrix_bytes(1, {std::numeric_limits<std::uint64_t>::max()}, 2).has_value());
  const auto m = checker_matrix_bytes(2, {3, 0}, 2).value();
  EXPECT_EQ(m, 2 * 2 * (2 * sizeof(CheckerCommand) + LaunchRecordSizes::checker_lane_pair) +
                   3 * LaunchRecordSizes::checker_routing_entry +
                   2 * LaunchRecordSizes::checker_record);

  std::vector<OwnerDescriptor> owners(1);
  owners[0].publication_depth = 0;
  EXPECT_EQ(settle_event_depth(32, owners).error(), "empty source publication lane");
  owners[0].publication_depth = 16;
  EXPECT_EQ(settle_event_depth(0, owners).error(), "empty configured runtime event lane");
}

TEST(RtcLaunchPlan, CheckerTopologyRings) {
  auto topology = build_checker_topology(1, std::vector<std::uint64_t>(64, 0), 2);
  ASSERT_TRUE(topology.has_value());
  ASSERT_EQ(topology->owners.size(), 1u);
  EXPECT_EQ(topology->owners[0].size(), 64u);
  EXPECT_EQ(topology->checkers.size(), 64u);
  // Depth 2: two commands go, the third waits.
  auto& edge = topology->owners[0][5];
  EXPECT_TRUE(edge.control.try_push(CheckerCommand{}).has_value());
  EXPECT_TRUE(edge.control.try_push(CheckerCommand{}).has_value());
  EXPECT_FALSE(edge.control.try_push(CheckerCommand{}).has_value());
  EXPECT_EQ(topology->checkers[5].edges[0].commands.try_pop().kind, SpscPopKind::Item);
  EXPECT_EQ(build_checker_topology(1, {}, 2).error(), "empty checker control geometry");
}

TEST(RtcOwnerExits, CollectsUntilEveryOwnerReported) {
  OwnerExitCollector collector;
  std::promise<OwnerExitReport> first, second;
  collector.stops = {std::make_shared<OwnerStopFlag>(), std::make_shared<OwnerStopFlag>()};
  collector.receivers.emplace();
  collector.receivers->push_back(first.get_future());
  collector.receivers->push_back(second.get_future());
  collector.received = std::vector<bool>(2, false);

  first.set_value(OwnerExitReport{0, 4, std::nullopt});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(collect_owner_exits(collector));
    EXPECT_FALSE(collector.stops[0]->raised());
    EXPECT_FALSE(collector.stops[1]->raised());
  }
  EXPECT_EQ(collector.collected.size(), 1u);
  second.set_value(OwnerExitReport{1, 0, std::string("failed")});
  EXPECT_TRUE(collect_owner_exits(collector));
  EXPECT_EQ(collector.collected.size(), 2u);
  EXPECT_TRUE(collector.stops[0]->raised());
  EXPECT_TRUE(collector.stops[1]->raised());

  // A runtime that never started completely: stop everything at once.
  OwnerExitCollector partial;
  partial.stops = {std::make_shared<OwnerStopFlag>(), nullptr};
  EXPECT_TRUE(collect_owner_exits(partial));
  EXPECT_TRUE(partial.stops[0]->raised());
}

// ---------------------------------------------------------------------------------------------
// The admitted prefix binding

nlohmann::json prefix_binding(std::string source = "a") {
  return {{"session", "s"},
          {"version", 1},
          {"action", "rtc_source_admitted_prefix"},
          {"source", std::move(source)},
          {"run", "0123456789abcdef0123456789abcdef"},
          {"transaction", 7},
          {"scope", "already_admitted_persistence_fifo_only"}};
}

nlohmann::json prefix_event(const nlohmann::json& binding) {
  nlohmann::json event = {{"source_id", binding.value("source", std::string())},
                          {"alarm_id", nullptr},
                          {"kind", "recording_session"},
                          {"channel", nullptr},
                          {"state", "info"},
                          {"previous_state", nullptr},
                          {"message", binding.dump()},
                          {"monotonic_ns", 1}};
  return event;
}

TEST(AdmittedPrefixBinding, TheBindingAndItsEvent) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json& binding, nlohmann::json& event)> change;
    const char* refusal;  // nullptr: valid
  };
  const std::string s256(256, 's');
  const Case cases[] = {
      {"valid", [](nlohmann::json&, nlohmann::json&) {}, nullptr},
      {"source of 256 bytes",
       [&](nlohmann::json& b, nlohmann::json& e) { b["source"] = e["source_id"] = s256; }, nullptr},
      {"source of 257 bytes",
       [&](nlohmann::json& b, nlohmann::json& e) { b["source"] = e["source_id"] = s256 + "s"; },
       "invalid RTC prefix source"},
      {"source with a tab",
       [](nlohmann::json& b, nlohmann::json& e) { b["source"] = e["source_id"] = "a\tb"; },
       "invalid RTC prefix source"},
      {"source with a C1 control",
       [](nlohmann::json& b, nlohmann::json& e) { b["source"] = e["source_id"] = "a\u0085b"; },
       "invalid RTC prefix source"},
      {"empty source", [](nlohmann::json& b, nlohmann::json&) { b["source"] = ""; },
       "invalid RTC prefix source"},
      {"source not a string", [](nlohmann::json& b, nlohmann::json&) { b["source"] = 5; },
       "invalid RTC prefix source"},
      {"event of another source", [](nlohmann::json&, nlohmann::json& e) { e["source_id"] = "b"; },
       "invalid RTC admitted prefix binding"},
      {"run with an upper-case digit",
       [](nlohmann::json& b, nlohmann::json&) { b["run"] = "0123456789ABCDEF0123456789abcdef"; },
       "invalid RTC admitted prefix binding"},
      {"transaction 0", [](nlohmann::json& b, nlohmann::json&) { b["transaction"] = 0; },
       "invalid RTC admitted prefix binding"},
      {"transaction -1", [](nlohmann::json& b, nlohmann::json&) { b["transaction"] = -1; },
       "invalid RTC admitted prefix binding"},
      {"transaction 1.0", [](nlohmann::json& b, nlohmann::json&) { b["transaction"] = 1.0; },
       "invalid RTC admitted prefix binding"},
      {"other scope", [](nlohmann::json& b, nlohmann::json&) { b["scope"] = "fifo"; },
       "invalid RTC admitted prefix binding"},
      {"event with an alarm", [](nlohmann::json&, nlohmann::json& e) { e["alarm_id"] = "a:x"; },
       "invalid RTC admitted prefix binding"},
      {"event with a channel", [](nlohmann::json&, nlohmann::json& e) { e["channel"] = 1; },
       "invalid RTC admitted prefix binding"},
  };
  for (const Case& c : cases) {
    nlohmann::json binding = prefix_binding();
    nlohmann::json event = prefix_event(binding);
    c.change(binding, event);
    // Both travel as JSON text to the state store, which reads them back before the check.
    binding = nlohmann::json::parse(binding.dump());
    event = nlohmann::json::parse(event.dump());
    auto checked = validate_admitted_prefix_binding(event, binding);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error(), c.refusal) << c.what;
    }
  }
  // The state store's batch writer runs this check for such events.
  const persistence::WorkerSetup setup = persistence::state_store_setup(nullptr);
  ASSERT_TRUE(static_cast<bool>(setup.batch_writer.check_rtc_prefix));
  // As the store reads them: parsed from their text.
  const nlohmann::json good = nlohmann::json::parse(prefix_binding().dump());
  nlohmann::json bad = good;
  bad["scope"] = "x";
  EXPECT_TRUE(setup.batch_writer.check_rtc_prefix(nlohmann::json::parse(prefix_event(good).dump()),
                                                  good)
                  .has_value());
  auto refused = setup.batch_writer.check_rtc_prefix(prefix_event(bad), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid RTC admitted prefix binding");
}

}  // namespace
}  // namespace rtc
