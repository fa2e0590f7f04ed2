// Persistence status access. The outbox is the worker's recent-events ring: at most 1024
// committed events, the oldest evicted (and counted) when it is full.
#include "status/committed.hpp"

#include <utility>

namespace status {

std::vector<persistence::RecentEvent> drain_committed_events(
    persistence::PersistenceClient& client) {
  std::vector<persistence::RecentEvent> taken;
  if (!client.health) return taken;
  auto locked = client.health->recent_events.try_lock();
  if (!locked) return taken;
  // A poisoned ring still holds whole records: the worker appends one at a time.
  auto& result = *locked;
  auto guard = result.has_value() ? std::move(*result) : std::move(result.error()).into_guard();
  taken.reserve(guard->events.size());
  for (auto& event : guard->events) taken.push_back(std::move(event));
  guard->events.clear();
  return taken;
}

std::uint64_t committed_event_sequence(const persistence::PersistenceClient& client) {
  if (!client.health) return 0;
  return client.health->last_event_sequence.load(std::memory_order_acquire);
}

std::expected<persistence::PendingReceipt, std::string> submit_model_events(
    persistence::PersistenceClient& client, std::vector<std::string> events,
    std::optional<std::string> snapshot) {
  return persistence::submit_persistence_event(client, std::move(events), std::move(snapshot),
                                               /*best_effort=*/false, {});
}

}  // namespace status
