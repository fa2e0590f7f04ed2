// Output reservations and tickets: every step checks before it changes anything, so a refusal
// leaves the budgets as they were, apart from tickets already issued in the same call, which are
// returned. The two late faults of a reservation keep their tickets and mark the owners instead.
#include "rtc/output_budget.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace rtc {
namespace {

constexpr const char* kFixedReturnSlotsOverflow = "fixed return slots overflow";
constexpr const char* kRetainedRecordsOverflow = "retained ticket records overflow";
constexpr const char* kSourceAndRecordsOverflow = "source and retained ticket records overflow";
constexpr const char* kOutputReservationOverflow = "output reservation overflow";
constexpr const char* kIdentityExhausted = "output reservation identity exhausted";
constexpr const char* kDomainOverflow = "domain reservation overflow";
constexpr const char* kRecordAllocationRefused = "original retained ticket allocation refused";
constexpr const char* kCapacityExceedsFunding =
    "actual retained ticket capacity exceeds original funding";
constexpr const char* kBackingRegressed = "retained ticket backing regressed/overflow";
constexpr const char* kOwnedOutputTicket = "owned output budget ticket";
constexpr const char* kOwnedDomainTicket = "owned domain ticket";
constexpr const char* kForeignTicket = "output budget ticket of another budget";

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void budget_invariant(const char* what) {
  std::fprintf(stderr, "output budget invariant broken: %s\n", what);
  std::abort();
}

std::uint64_t owner_serial(const std::shared_ptr<BudgetOwner>& owner) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner.get()));
}

// Adds `amount` to the growth domain and issues its ticket, or refuses with nothing changed.
std::expected<Ticket, ReserveFailure> reserve_growth(OutputBudget& budget, std::uint64_t amount) {
  std::uint64_t outstanding = 0;
  if (__builtin_add_overflow(budget.outstanding, amount, &outstanding))
    return std::unexpected(std::string(kOutputReservationOverflow));
  if (budget.ticket_counter == kMaxU64) return std::unexpected(std::string(kIdentityExhausted));
  if (outstanding > budget.total) return std::unexpected(ReserveFailure{});
  std::uint64_t domain = 0;
  if (__builtin_add_overflow(budget.domains[kGrowthDomain], amount, &domain))
    return std::unexpected(std::string(kDomainOverflow));
  budget.domains[kGrowthDomain] = domain;
  budget.outstanding = outstanding;
  budget.ticket_counter += 1;
  return Ticket(budget.owner, budget.ticket_counter, amount, kGrowthDomain);
}

bool owns(const OutputBudget& budget, const Ticket& ticket) {
  return ticket.present() && ticket.owner() == budget.owner;
}

}  // namespace

void BudgetOwner::mark(std::size_t which) {
  std::uint64_t seen = unresolved[which].load(std::memory_order_acquire);
  while (seen != kMaxU64 &&
         !unresolved[which].compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) {
  }
}

bool BudgetOwner::resolved() const {
  return unresolved[0].load(std::memory_order_acquire) == 0 &&
         unresolved[1].load(std::memory_order_acquire) == 0;
}

std::optional<OutputBudget> OutputBudget::with_initial(std::uint64_t total,
                                                       std::array<std::uint64_t, 3> amounts) {
  OutputBudget budget;
  budget.with_initial_tickets = true;
  budget.total = total;
  for (std::uint8_t d = 0; d < 3; ++d) {
    if (__builtin_add_overflow(budget.outstanding, amounts[d], &budget.outstanding))
      return std::nullopt;
    budget.domains[d] = amounts[d];
    budget.ticket_counter += 1;
    budget.initial[d] = Ticket(budget.owner, budget.ticket_counter, amounts[d], d);
  }
  if (budget.outstanding > total) return std::nullopt;
  return budget;
}

std::expected<std::array<std::uint64_t, kBudgetDomains>, std::string> verify_budget(
    const OutputBudget& budget) {
  const auto refused = [] { return std::unexpected(std::string(kBudgetUnresolved)); };
  if (budget.with_initial_tickets) {
    for (std::uint8_t d = 0; d < 3; ++d) {
      const Ticket& t = budget.initial[d];
      if (t.id() == 0 || t.owner() != budget.owner || t.domain() != d ||
          t.amount() > budget.domains[d])
        return refused();
    }
  }
  if (!budget.owner || !budget.owner->resolved()) return refused();
  std::uint64_t sum = 0;
  for (const std::uint64_t amount : budget.domains)
    if (__builtin_add_overflow(sum, amount, &sum)) return refused();
  if (sum != budget.outstanding || budget.outstanding > budget.total) return refused();
  return budget.domains;
}

void return_ticket(OutputBudget& budget, Ticket ticket) {
  if (!owns(budget, ticket)) budget_invariant(kForeignTicket);
  if (ticket.domain() >= kBudgetDomains) budget_invariant(kOwnedDomainTicket);
  if (budget.outstanding < ticket.amount()) budget_invariant(kOwnedOutputTicket);
  if (budget.domains[ticket.domain()] < ticket.amount()) budget_invariant(kOwnedDomainTicket);
  budget.domains[ticket.domain()] -= ticket.amount();
  budget.outstanding -= ticket.amount();
}

std::expected<OpenedBudgets, std::string> open_output_budgets(std::uint64_t output_total,
                                                              std::uint64_t retained_total,
                                                              std::uint64_t output_reservation,
                                                              std::uint64_t retained_reservation) {
  OpenedBudgets opened;
  opened.block.output.total = output_total;
  opened.block.retained.total = retained_total;
  if (output_total < output_reservation || retained_total < retained_reservation)
    return std::unexpected(std::string(kOutputReservationPressure));
  auto output = reserve_growth(opened.block.output, output_reservation);
  if (!output) return std::unexpected(std::string(kOutputReservationPressure));
  auto retained = reserve_growth(opened.block.retained, retained_reservation);
  if (!retained) {
    return_ticket(opened.block.output, std::move(*output));
    return std::unexpected(std::string(kOutputReservationPressure));
  }
  opened.block.convertible = retained_reservation;
  opened.output_ticket = std::move(*output);
  opened.retained_ticket = std::move(*retained);
  return opened;
}

std::expected<ChildReservation, ReserveFailure> reserve_child_output(OutputBudgetBlock& block,
                                                                     std::uint64_t output_bytes,
                                                                     std::uint64_t retained_bytes) {
  if (auto v = verify_budget(block.output); !v) return std::unexpected(v.error());
  if (auto v = verify_budget(block.retained); !v) return std::unexpected(v.error());
  if (block.fixed_return_slots_used >= block.fixed_return_slots_max)
    return std::unexpected(std::string(kFixedReturnSlotsOverflow));

  // Room for every record the retained side may have to remember, this child's included.
  std::uint64_t needed_records = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(block.retained_records.size()),
                             block.fixed_return_slots_used, &needed_records) ||
      __builtin_add_overflow(needed_records, 1, &needed_records) ||
      needed_records > block.retained_records.max_size())
    return std::unexpected(std::string(kRetainedRecordsOverflow));
  const std::uint64_t capacity = block.retained_records.capacity();
  const std::uint64_t growth_records = needed_records > capacity ? needed_records - capacity : 0;
  std::uint64_t growth_bytes = 0;
  std::uint64_t retained_total = 0;
  if (__builtin_mul_overflow(growth_records, kRetainedRecordBytes, &growth_bytes) ||
      __builtin_add_overflow(retained_bytes, growth_bytes, &retained_total))
    return std::unexpected(std::string(kSourceAndRecordsOverflow));

  auto output_ticket = reserve_growth(block.output, output_bytes);
  if (!output_ticket) return std::unexpected(std::move(output_ticket.error()));
  auto retained_ticket = reserve_growth(block.retained, retained_total);
  if (!retained_ticket) {
    return_ticket(block.output, std::move(*output_ticket));
    return std::unexpected(std::move(retained_ticket.error()));
  }

  std::uint64_t grown_bytes = 0;
  if (block.retained_records.capacity() < needed_records) {
    const std::uint64_t before = block.retained_records.capacity();
    if (block.refuse_next_record_growth) {
      block.refuse_next_record_growth = false;
      return_ticket(block.output, std::move(*output_ticket));
      return_ticket(block.retained, std::move(*retained_ticket));
      return std::unexpected(std::string(kRecordAllocationRefused));
    }
    try {
      block.retained_records.reserve(static_cast<std::size_t>(needed_records));
    } catch (const std::exception&) {
      return_ticket(block.output, std::move(*output_ticket));
      return_ticket(block.retained, std::move(*retained_ticket));
      return std::unexpected(std::string(kRecordAllocationRefused));
    }
    const std::uint64_t after = block.retained_records.capacity();
    const char* late = nullptr;
    std::uint64_t grown_records = 0;
    if (after < before) {
      late = kBackingRegressed;
    } else if (grown_records = after - before;
               __builtin_mul_overflow(grown_records, kRetainedRecordBytes, &grown_bytes)) {
      late = kBackingRegressed;
    } else if (grown_bytes > growth_bytes) {
      late = kCapacityExceedsFunding;
    }
    if (late != nullptr) {
      // The list already grew: what it holds can no longer be matched with the funding, so
      // nothing is refunded and both budgets stay unverifiable.
      block.output.owner->mark(0);
      block.output.owner->mark(1);
      block.retained.owner->mark(0);
      output_ticket->forget();
      retained_ticket->forget();
      return std::unexpected(std::string(late));
    }
  }
  block.fixed_return_slots_used += 1;
  block.convertible += retained_total;
  return ChildReservation{output_bytes, retained_bytes, grown_bytes, std::move(*output_ticket),
                          std::move(*retained_ticket)};
}

std::expected<ChildReservation, std::string> reserve_child_output_checked(
    OutputBudgetBlock& block, std::uint64_t retained_bytes) {
  auto reserved = reserve_child_output(block, 0, retained_bytes);
  if (reserved) return std::move(*reserved);
  if (!reserved.error()) return std::unexpected(std::string(kOutputReservationPressure));
  return std::unexpected(std::move(*reserved.error()));
}

std::expected<std::optional<Ticket>, Ticket> convert_to_retained(OutputBudgetBlock& block,
                                                                 Ticket ticket,
                                                                 std::uint64_t needed_capacity) {
  OutputBudget& budget = block.retained;
  if (!owns(budget, ticket) || ticket.domain() != kGrowthDomain)
    return std::unexpected(std::move(ticket));
  const std::uint64_t growth =
      needed_capacity > block.retained_capacity ? needed_capacity - block.retained_capacity : 0;
  if (ticket.amount() < growth || budget.ticket_counter == kMaxU64)
    return std::unexpected(std::move(ticket));
  if (growth == 0) return std::optional<Ticket>(std::move(ticket));
  std::uint64_t capacity = 0;
  if (block.convertible < growth ||
      __builtin_add_overflow(block.retained_capacity, growth, &capacity))
    return std::unexpected(std::move(ticket));
  if (block.retained_records.size() == block.retained_records.capacity())
    return std::unexpected(std::move(ticket));  // no funded place for the record

  // The converted bytes stay counted in the growth domain: they are retained, not refunded.
  std::uint64_t record_id = ticket.id();
  std::optional<Ticket> remaining;
  if (growth < ticket.amount()) {
    budget.ticket_counter += 1;
    record_id = budget.ticket_counter;
    remaining = Ticket(budget.owner, ticket.id(), ticket.amount() - growth, kGrowthDomain);
  }
  block.retained_capacity = capacity;
  block.convertible -= growth;
  block.retained_records.push_back(
      RetainedTicketRecord{owner_serial(budget.owner), record_id, growth, 1, 0});
  ticket.forget();
  return remaining;
}

std::expected<void, RetainedPair> settle_retained_pair(OutputBudgetBlock& block, RetainedPair pair,
                                                       std::uint64_t actual_bytes) {
  if (!owns(block.output, pair.output_ticket) || !owns(block.retained, pair.retained_ticket) ||
      block.fixed_return_slots_used == 0)
    return std::unexpected(std::move(pair));
  auto domains = verify_budget(block.retained);
  if (!domains) return std::unexpected(std::move(pair));
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(actual_bytes, (*domains)[1], &needed) ||
      __builtin_add_overflow(needed, pair.retained_bytes, &needed))
    return std::unexpected(std::move(pair));
  auto converted = convert_to_retained(block, std::move(pair.retained_ticket), needed);
  if (!converted) {
    pair.retained_ticket = std::move(converted.error());
    return std::unexpected(std::move(pair));
  }
  if (*converted) return_ticket(block.retained, std::move(**converted));
  return_ticket(block.output, std::move(pair.output_ticket));
  block.fixed_return_slots_used -= 1;
  return {};
}

namespace {

std::expected<void, std::string> retain_or_mark(OutputBudgetBlock& block, RetainedPair pair,
                                                std::uint64_t actual_bytes, std::string_view text) {
  auto settled = settle_retained_pair(block, std::move(pair), actual_bytes);
  if (settled) return {};
  RetainedPair& back = settled.error();
  if (back.output_ticket.present()) {
    back.output_ticket.owner()->mark(0);
    back.output_ticket.owner()->mark(1);
  }
  if (back.retained_ticket.present()) back.retained_ticket.owner()->mark(0);
  back.output_ticket.forget();
  back.retained_ticket.forget();
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> retain_unsubmitted_growth(OutputBudgetBlock& block,
                                                           RetainedPair pair) {
  return retain_or_mark(block, std::move(pair), 0, kUnsubmittedGrowthRetained);
}

std::expected<void, std::string> retain_actual_return(OutputBudgetBlock& block, RetainedPair pair,
                                                      std::uint64_t actual_bytes) {
  return retain_or_mark(block, std::move(pair), actual_bytes, kActualReturnRefused);
}

}  // namespace rtc
