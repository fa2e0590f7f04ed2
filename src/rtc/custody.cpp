// Occurrence custody snapshot: every check before anything is built, the reservation computed
// in checked 64-bit arithmetic, the custody checked against the runtime once the origins exist.
#include "rtc/custody.hpp"

#include <algorithm>
#include <new>

namespace rtc {

namespace {

constexpr const char* kMovedThreads = "local Admission coordinator moved threads";
constexpr const char* kNotSettled =
    "source operations must settle before occurrence custody snapshot";
constexpr const char* kNoLiveRow = "selected occurrence source has no original live row";
constexpr const char* kNeedsSetup =
    "occurrence requires explicit initial setup or exact adopted prior for every source";
constexpr const char* kEmptySelection = "occurrence live selection empty";
constexpr const char* kBackingOverflow = "occurrence origin backing overflow";
constexpr const char* kOriginAllocation = "occurrence origin allocation";
constexpr const char* kReceiptAllocation = "occurrence receipt allocation";
constexpr const char* kActualOverflow = "occurrence actual backing overflow";
constexpr const char* kOriginExceeded = "occurrence actual origin allocation exceeded";
constexpr const char* kExceedsReservation = "occurrence allocation exceeds reservation";
constexpr const char* kCustodyConflict =
    "occurrence custody contains active capture or different selection";
constexpr const char* kPriorChanged = "occurrence adopted prior changed";
constexpr const char* kSourceChanged = "occurrence original source changed";

bool custody_add(std::uint64_t& into, std::uint64_t v) {
  if (into > UINT64_MAX - v) return false;
  into += v;
  return true;
}

std::unexpected<std::string> custody_refusal(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> snapshot_occurrence_custody(CustodyRuntime& runtime,
                                                             const OccurrenceRequest& request) {
  if (std::this_thread::get_id() != runtime.coordinator_thread())
    return custody_refusal(kMovedThreads);
  if (auto prepared = runtime.prepare_outputs(); !prepared) return prepared;
  if (!runtime.quiet()) return custody_refusal(kNotSettled);
  for (const OccurrenceSelection& s : request.selection)
    if (!runtime.live_row(s.source_id)) return custody_refusal(kNoLiveRow);
  for (const OccurrenceSelection& s : request.selection)
    if (!s.explicit_setup && !s.adopted_prior) return custody_refusal(kNeedsSetup);
  if (request.selection.empty()) return custody_refusal(kEmptySelection);

  // The reservation: one origin record per source, the sources' allocations, the fixed overhead.
  std::uint64_t reservation = request.fixed_overhead;
  for (const OccurrenceSelection& s : request.selection) {
    if (!custody_add(reservation, kOriginRecordBytes)) return custody_refusal(kBackingOverflow);
    for (std::uint64_t amount : s.allocation)
      if (!custody_add(reservation, amount)) return custody_refusal(kBackingOverflow);
  }

  std::vector<OccurrenceOrigin> origins;
  std::vector<OccurrenceReceipt> receipts;
  try {
    origins.reserve(request.selection.size());
  } catch (const std::bad_alloc&) {
    return custody_refusal(kOriginAllocation);
  }
  try {
    receipts.reserve(request.selection.size());
  } catch (const std::bad_alloc&) {
    return custody_refusal(kReceiptAllocation);
  }
  std::uint64_t allocated = 0;
  std::uint64_t used = request.fixed_overhead;
  for (const OccurrenceSelection& s : request.selection) {
    if (std::find(request.named.begin(), request.named.end(), s.source_id) == request.named.end())
      continue;
    std::uint64_t share = 0;
    for (std::uint64_t amount : s.allocation)
      if (!custody_add(share, amount)) return custody_refusal(kActualOverflow);
    if (!custody_add(allocated, share)) return custody_refusal(kActualOverflow);
    if (allocated > reservation) return custody_refusal(kOriginExceeded);
    if (!custody_add(used, share) || !custody_add(used, kOriginRecordBytes) || used > reservation)
      return custody_refusal(kExceedsReservation);
    origins.push_back({s.source_id, *runtime.live_row(s.source_id), s.allocation, s.adopted_prior});
    receipts.push_back({s.source_id, false});
  }

  for (const OccurrenceOrigin& o : origins) {
    if (runtime.capturing_or_other_selection(o.source_id)) return custody_refusal(kCustodyConflict);
    if (o.adopted_prior && runtime.adopted_prior(o.source_id) != o.adopted_prior)
      return custody_refusal(kPriorChanged);
    const auto row = runtime.live_row(o.source_id);
    if (!row || row->generation != o.live.generation || row->source_id != o.live.source_id)
      return custody_refusal(kSourceChanged);
  }
  return runtime.start_capture(std::move(origins), std::move(receipts));
}

}  // namespace rtc
