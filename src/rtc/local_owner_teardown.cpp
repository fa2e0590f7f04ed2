// Owner teardown. Sources are retired in the order the owner holds them and their sockets are
// closed whatever the engine answers; the pool is released only when no slot is busy, because a
// checker or the recorder may still hold a lease, and then its witness is reported as lent.
#include "rtc/local_owner_teardown.hpp"

#include <utility>

namespace rtc {
namespace {

bool owner_teardown_pool_idle(const PacketPool& pool) {
  for (std::size_t i = 0; i < pool.slot_count(); ++i)
    if (pool.slot(i).is_busy()) return false;
  return true;
}

}  // namespace

CheckerRetirementClaim claim_checker_retirement(SourceCheckerRetirement& c,
                                                std::optional<std::uint64_t> requester) {
  using Slot = SourceCheckerRetirement::WorkerSlot;
  if (!c.has_checker) return CheckerRetirementClaim::Claimed;
  if (!requester) return CheckerRetirementClaim::Refused;
  if (c.claimant)
    return *c.claimant == *requester ? CheckerRetirementClaim::Claimed
                                     : CheckerRetirementClaim::Refused;
  if (c.operation_in_flight) return CheckerRetirementClaim::Busy;
  if (!c.idle || c.worker_slot != Slot::Empty) return CheckerRetirementClaim::Refused;
  c.worker_slot = Slot::Retiring;
  c.claimant = requester;
  return CheckerRetirementClaim::Claimed;
}

std::unique_ptr<CheckerWorker> accept_returned_checker_worker(
    SourceCheckerRetirement& c, const CheckerIdentity& return_address,
    std::unique_ptr<CheckerWorker> worker) {
  if (!c.has_checker || !worker) return worker;
  // A worker handed back whole says so by its retired state.
  if (c.expected_worker != return_address || c.expected_worker != worker->identity ||
      worker->state != WorkerState::Retired)
    return worker;
  if (!c.expects_return || c.operation_in_flight || c.returned) return worker;
  c.returned = std::move(worker);
  return nullptr;
}

RetiredOwnerSource retire_source_record(OwnerSourceSlot& slot, RetirementReport native) {
  RetiredOwnerSource retired;
  if (slot.state) {
    if (slot.state->owner != nullptr) retired.source_id = slot.state->owner->source_id;
    retired.counters = slot.state->counters;
    slot.state->sockets.clear();  // closes every descriptor of the source
  }
  retired.native = std::move(native);
  slot.publisher = {};
  slot.state.reset();
  return retired;
}

std::expected<OwnerRetirement, std::string> finish_owner(IoOwner& owner) {
  OwnerRetirement out;
  out.owner_thread = owner.thread;
  // The shard's view of the sources goes first: it only points at them.
  owner.receive.sources.clear();
  owner.receive.poll_set.clear();
  owner.receive.has_source_column = false;
  for (std::size_t i = 0; i < owner.sources.size(); ++i) {
    OwnerSourceSlot& slot = owner.sources[i];
    // A slot without a source ends the walk.
    if (!slot.state) break;
    RetirementReport native = retire_native(slot.state->native);
    out.retired_sources.push_back(retire_source_record(slot, std::move(native)));
    // The source's lane may now end: its source is retired.
    if (slot.lane < owner.publications.retired_publications.size())
      owner.publications.retired_publications[slot.lane] = 1;
  }
  owner.sources.clear();
  if (!owner.pool_witness) return std::unexpected(std::string(kOriginalPoolWitnessRetained));
  if (owner.receive.pool.slot_count() == 0)
    return std::unexpected(std::string(kOriginalPoolRetained));
  if (owner_teardown_pool_idle(owner.receive.pool)) {
    owner.receive.pool = PacketPool();
    out.pool_returned = std::move(owner.pool_witness);
  } else {
    out.pool_still_lent = std::move(owner.pool_witness);
  }
  out.publication_prefix_count = owner.publications.prefix_count;
  owner.publications.events = {};
  owner.publications.published_sequence.reset();
  return out;
}

}  // namespace rtc
