// Output reservations of the capture runtime: two fixed byte budgets (output and retained) and
// the tickets that hold their reservations. A ticket is move-only and ends exactly once: returned
// (refund), converted into retained capacity, or explicitly retained without refund. A
// reservation whose fate cannot be proven raises the owner's unresolved counters, which is
// permanent: every later verification of that budget fails. Cold path only (admission, addition,
// abort and close of sources), never per packet; callers serialise access to one block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc {

inline constexpr std::size_t kBudgetDomains = 5;
// Domain of growth reservations.
inline constexpr std::uint8_t kGrowthDomain = 3;
// The largest number of fixed return slots a block hands out when its creator sets none.
inline constexpr std::uint64_t kDefaultFixedReturnSlots = 4096;

inline constexpr std::string_view kOutputReservationPressure = "output reservation pressure";
inline constexpr std::string_view kBudgetUnresolved =
    "original budget ownership unresolved or domain sum differs";
inline constexpr std::string_view kUnsubmittedGrowthRetained =
    "foreign unsubmitted growth reservation retained as unknown";
inline constexpr std::string_view kActualReturnRefused =
    "actual retained fixed/native return refused; no optimistic refund";

// The owner record of one budget, shared by every ticket it issued. Any holder may mark the
// budget unresolved; the marks are never cleared.
struct BudgetOwner {
  std::array<std::atomic<std::uint64_t>, 2> unresolved{};
  // Raises one counter, saturating.
  void mark(std::size_t which);
  bool resolved() const;
};

// One reservation. Move-only; a ticket whose id is 0 holds nothing.
class Ticket {
 public:
  Ticket() = default;
  Ticket(std::shared_ptr<BudgetOwner> owner, std::uint64_t id, std::uint64_t amount,
         std::uint8_t domain)
      : owner_(std::move(owner)), id_(id), amount_(amount), domain_(domain) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  Ticket(Ticket&& other) noexcept
      : owner_(std::move(other.owner_)),
        id_(std::exchange(other.id_, 0)),
        amount_(std::exchange(other.amount_, 0)),
        domain_(other.domain_) {}
  Ticket& operator=(Ticket&& other) noexcept {
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
    amount_ = std::exchange(other.amount_, 0);
    domain_ = other.domain_;
    return *this;
  }

  const std::shared_ptr<BudgetOwner>& owner() const { return owner_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t amount() const { return amount_; }
  std::uint8_t domain() const { return domain_; }
  bool present() const { return id_ != 0 && owner_ != nullptr; }
  // Drops the ticket without refund: the bytes stay counted in the budget.
  void forget() { *this = Ticket(); }

 private:
  std::shared_ptr<BudgetOwner> owner_;
  std::uint64_t id_ = 0;
  std::uint64_t amount_ = 0;
  std::uint8_t domain_ = 0;
};

struct OutputBudget {
  bool with_initial_tickets = false;
  std::shared_ptr<BudgetOwner> owner = std::make_shared<BudgetOwner>();
  std::uint64_t total = 0;
  std::uint64_t outstanding = 0;
  std::uint64_t ticket_counter = 0;
  std::array<std::uint64_t, kBudgetDomains> domains{};
  // Domains 0, 1 and 2, held by the budget's creator (only with_initial_tickets).
  std::array<Ticket, 3> initial;

  // A budget whose creator holds one initial ticket per domain 0, 1 and 2 with these amounts;
  // none when the amounts overflow or do not fit the total.
  static std::optional<OutputBudget> with_initial(std::uint64_t total,
                                                  std::array<std::uint64_t, 3> amounts);
};

// One remembered retained reservation: 32 bytes, the size the retained budget pays per record.
struct RetainedTicketRecord {
  std::uint64_t owner = 0;  // the budget owner's serial
  std::uint64_t id = 0;
  std::uint64_t amount = 0;
  std::uint32_t kind = 0;  // 1: converted growth
  std::uint32_t detail = 0;
};
static_assert(sizeof(RetainedTicketRecord) == 32);
inline constexpr std::uint64_t kRetainedRecordBytes = sizeof(RetainedTicketRecord);

// The two budgets with what the retained side remembers.
struct OutputBudgetBlock {
  OutputBudget output;
  OutputBudget retained;
  std::vector<RetainedTicketRecord> retained_records;
  std::uint64_t fixed_return_slots_used = 0;
  std::uint64_t fixed_return_slots_max = kDefaultFixedReturnSlots;
  // Retained capacity accounting: bytes converted so far, and growth still convertible.
  std::uint64_t retained_capacity = 0;
  std::uint64_t convertible = 0;
  // A test hook: the next growth of the record list is refused as if the allocation failed.
  bool refuse_next_record_growth = false;
};

// What open_output_budgets answers: both budgets with one growth ticket each.
struct OpenedBudgets {
  OutputBudgetBlock block;
  Ticket output_ticket;
  Ticket retained_ticket;
};

// A child's reservation, with both tickets.
struct ChildReservation {
  std::uint64_t output_bytes = 0;
  std::uint64_t retained_bytes = 0;
  std::uint64_t record_growth_bytes = 0;
  Ticket output_ticket;
  Ticket retained_ticket;
};

// A refused reservation: its text, or none for plain pressure.
using ReserveFailure = std::optional<std::string>;

std::expected<OpenedBudgets, std::string> open_output_budgets(std::uint64_t output_total,
                                                              std::uint64_t retained_total,
                                                              std::uint64_t output_reservation,
                                                              std::uint64_t retained_reservation);

// The five domain amounts of a budget that still holds together.
std::expected<std::array<std::uint64_t, kBudgetDomains>, std::string> verify_budget(
    const OutputBudget& budget);

// Refund. A ticket of another budget, or one whose amount the budget does not hold, is a
// programming error and stops the process.
void return_ticket(OutputBudget& budget, Ticket ticket);

std::expected<ChildReservation, ReserveFailure> reserve_child_output(OutputBudgetBlock& block,
                                                                     std::uint64_t output_bytes,
                                                                     std::uint64_t retained_bytes);

// The same with no output bytes; plain pressure becomes "output reservation pressure".
std::expected<ChildReservation, std::string> reserve_child_output_checked(
    OutputBudgetBlock& block, std::uint64_t retained_bytes);

// The result of a conversion: the remaining part of the ticket (none when all of it was
// converted), or the whole ticket back.
std::expected<std::optional<Ticket>, Ticket> convert_to_retained(OutputBudgetBlock& block,
                                                                 Ticket ticket,
                                                                 std::uint64_t needed_capacity);

// A reservation's two tickets on their way to settlement.
struct RetainedPair {
  std::uint64_t retained_bytes = 0;
  Ticket output_ticket;
  Ticket retained_ticket;
};

// Settled, or the pair back unchanged.
std::expected<void, RetainedPair> settle_retained_pair(OutputBudgetBlock& block, RetainedPair pair,
                                                       std::uint64_t actual_bytes);

// Settle with no actual bytes; when that fails, both owners are marked unresolved and the
// tickets dropped without refund.
std::expected<void, std::string> retain_unsubmitted_growth(OutputBudgetBlock& block,
                                                           RetainedPair pair);
std::expected<void, std::string> retain_actual_return(OutputBudgetBlock& block, RetainedPair pair,
                                                      std::uint64_t actual_bytes);

}  // namespace rtc
