// The reservation rule: refuse before counting (zero bytes, no backing, a fault), enter, take the
// ceiling by compare-and-swap, add to the cumulative total, exit. The exit runs after every
// outcome past the entry, so in_flight always comes back down; a counter found at its end sets the
// fault rather than wrapping.
#include "rtc/local_app_controls.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/stderr_log.hpp"
#include "model/actions.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kControlMax = std::numeric_limits<std::uint64_t>::max();

void end_mutation(ControlBacking& backing) {
  std::uint64_t m = backing.mutations.load();
  for (;;) {
    if (m == kControlMax) {
      backing.fault.store(true);
      break;
    }
    if (backing.mutations.compare_exchange_weak(m, m + 1)) break;
  }
  std::uint64_t f = backing.in_flight.load();
  for (;;) {
    if (f == 0) {
      backing.fault.store(true);
      break;
    }
    if (backing.in_flight.compare_exchange_weak(f, f - 1)) break;
  }
}

// Gives `bytes` back to the ceiling, or sets the fault when it holds fewer.
void give_back(ControlBacking* backing, RecorderControlBudget& budget, std::uint64_t bytes) {
  std::uint64_t used = budget.used.load();
  for (;;) {
    if (used < bytes) {
      if (backing != nullptr) backing->fault.store(true);
      return;
    }
    if (budget.used.compare_exchange_weak(used, used - bytes)) return;
  }
}

}  // namespace

ControlMutation::~ControlMutation() {
  if (backing_ != nullptr) end_mutation(*backing_);
}

std::expected<ControlMutation, std::string> begin_control_mutation(ControlBacking& backing) {
  if (backing.fault.load()) return std::unexpected(std::string(kControlBackingFault));
  std::uint64_t f = backing.in_flight.load();
  for (;;) {
    if (f == kControlMax) {
      backing.fault.store(true);
      return std::unexpected(std::string(kControlMutationExhausted));
    }
    if (backing.in_flight.compare_exchange_weak(f, f + 1)) return ControlMutation(&backing);
  }
}

void ControlReservation::release() {
  if (budget_ && bytes_ != 0) give_back(backing_.get(), *budget_, bytes_);
  backing_.reset();
  budget_.reset();
  bytes_ = 0;
}

bool ControlReservation::grow(std::uint64_t more) {
  if (!budget_ || !backing_ || backing_->fault.load()) return false;
  std::uint64_t used = budget_->used.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(used, more, &next) || next > budget_->ceiling) return false;
    if (budget_->used.compare_exchange_weak(used, next)) break;
  }
  std::uint64_t total = backing_->total_reserved.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, more, &next)) {
      give_back(backing_.get(), *budget_, more);
      backing_->fault.store(true);
      return false;
    }
    if (backing_->total_reserved.compare_exchange_weak(total, next)) break;
  }
  bytes_ += more;
  return true;
}

std::expected<ControlAdmission, std::string> reserve_control_bytes(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes) {
  if (bytes == 0) return std::unexpected(std::string(kEmptyControlReservation));
  if (!backing || !budget) return std::unexpected(std::string(kRecorderControlsAbsent));
  auto mutation = begin_control_mutation(*backing);
  if (!mutation) return std::unexpected(std::move(mutation.error()));

  std::uint64_t used = budget->used.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(used, bytes, &next))
      return std::unexpected(std::string(kControlArithmeticOverflow));
    if (next > budget->ceiling) return ControlOverBudget{bytes, budget->ceiling, used};
    if (budget->used.compare_exchange_weak(used, next)) break;
  }
  std::uint64_t total = backing->total_reserved.load();
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(total, bytes, &next)) {
      give_back(backing.get(), *budget, bytes);
      backing->fault.store(true);
      return std::unexpected(std::string(kControlByteOverflow));
    }
    if (backing->total_reserved.compare_exchange_weak(total, next)) break;
  }
  return ControlReservation(backing, budget, bytes);
}

std::string logger_budget_refusal_line(std::string_view file, std::uint32_t line,
                                       std::uint64_t requested, std::uint64_t used,
                                       std::uint64_t limit) {
  return fmt::format(
      "logger_budget_refusal site={}:{} requested={} sampled_used={} sampled_limit={}", file, line,
      requested, used, limit);
}

std::expected<ControlReservation, std::string> reserve_control_budget(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site) {
  auto admitted = reserve_control_bytes(backing, budget, bytes);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (auto* over = std::get_if<ControlOverBudget>(&*admitted)) {
    common::write_stderr_line(logger_budget_refusal_line(
        site.file_name(), site.line(), over->requested, over->used, over->ceiling));
    return std::unexpected(std::string(kLoggerCeilingExhausted));
  }
  return std::move(std::get<ControlReservation>(*admitted));
}

std::expected<ControlReservation, std::string> reserve_recorder_control(
    const std::shared_ptr<ControlBacking>& backing,
    const std::shared_ptr<RecorderControlBudget>& budget, std::uint64_t bytes,
    std::source_location site) {
  return reserve_control_budget(backing, budget, bytes, site);
}

std::expected<notifications::AlarmEvent, std::string> set_maintenance_mute(
    model::StatusModel& model, std::string_view alarm_id, std::uint64_t duration_ns,
    std::string_view muted_until_utc, std::uint64_t now_ns) {
  if (duration_ns > model::kMaxMuteNs) {
    return std::unexpected(std::string("maintenance mute may not exceed seven days"));
  }
  if (duration_ns > std::numeric_limits<std::uint64_t>::max() - now_ns) {
    return std::unexpected(std::string("mute expiry overflow"));
  }
  return model::mute_alarm(model, alarm_id, duration_ns, muted_until_utc, now_ns);
}

}  // namespace rtc
