// Stand-ins for the control thread's neighbours, shared by its tests and its benchmark: an audit
// state that takes each source's initial publication at once, and owner steps without sockets or
// engines. An event's kind is its source's index in `ids` plus one; each source announces that
// one event when it is prepared, and activation takes the grants. Also the control thread's
// inputs for a configuration, ready to start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/local_facade.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/local_supervisor.hpp"
#include "server/local_rtc_parent.hpp"

namespace test_support {

class ReadyAudit final : public rtc::SupervisorAudit {
 public:
  std::vector<std::string> ids;
  std::optional<std::string> event_source(std::uint64_t, const rtc::RuntimeEvent& e) override {
    if (e.kind == 0 || e.kind > ids.size()) return std::nullopt;
    return ids[e.kind - 1];
  }
  std::expected<rtc::InitialAcceptance, std::string> accept_initial(
      std::string_view source, std::uint64_t owner, const rtc::RuntimeEvent& e) override {
    return rtc::InitialAcceptance{{{std::string(source), owner, e}}, 1, 1};
  }
  std::expected<void, std::string> confirm_initial(std::string_view,
                                                   const common::RawClockPair&) override {
    return {};
  }
  std::expected<bool, std::string> settled() override { return true; }
  void release_source(std::string_view) override {}
};

inline rtc::OwnerLoopHooks ready_owner_hooks(std::vector<std::string> ids) {
  rtc::OwnerLoopHooks hooks;
  hooks.prepare = [ids](rtc::IoOwner& o, rtc::SourceLaunchRecord& record,
                        std::uint64_t) -> std::expected<rtc::ReadinessEntry, std::string> {
    rtc::ReadinessEntry e;
    e.source_id = record.source.source_id;
    e.instance_token = std::string(rtc::kNativeIdentityBytes, 'f');
    e.identity.instance_token = e.instance_token;
    e.identity.reported_identity = e.source_id;
    e.source_binding = record.source_binding;
    e.registration_sequence = record.registration_sequence;
    rtc::RuntimeEvent event;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == e.source_id) event.kind = i + 1;
    if (!o.publications.events.try_push(event)) return std::unexpected(std::string("event ring"));
    return e;
  };
  hooks.activate = [](rtc::IoOwner&, std::shared_ptr<rtc::ActivationGrantList>& grants)
      -> std::expected<void, std::string> {
    grants.reset();
    return {};
  };
  hooks.receive = [](rtc::IoOwner&) -> std::expected<bool, std::string> { return false; };
  hooks.getenv = [](const char*) -> const char* { return nullptr; };
  return hooks;
}

// The control thread's inputs for `config` launched on `limits`: revision 1 desired and in
// force, a 5 s start-up deadline, the two answers' receivers handed to `startup` and
// `terminal`, `audit` holding every configured source, and an initial-event writer that
// confirms whatever it is given. Owner hooks are the caller's.
inline std::expected<server::ControlThreadInputs, std::string> control_thread_inputs(
    const config::AppliedConfigRef& config, const rtc::LocalLaunchLimits& limits,
    std::optional<server::ControlAnswerReceiver>& startup,
    std::optional<server::ControlAnswerReceiver>& terminal,
    const std::shared_ptr<ReadyAudit>& audit) {
  rtc::LaunchInputs launch;
  launch.config = config;
  launch.source_binding = 11;
  launch.runtime_binding = 11;
  launch.limits = limits;
  std::uint64_t registrations = 0;
  auto plan = rtc::build_launch_plan(launch, registrations);
  if (!plan) return std::unexpected(std::move(plan.error()));
  server::ControlThreadInputs in;
  in.plan = std::move(*plan);
  in.startup_revision = 1;
  in.desired_config = [config] { return config; };
  in.startup_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
  return in;
}

}  // namespace test_support
