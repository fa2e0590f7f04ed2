// The status side's access to the state store worker through the persistence client's shared
// block: hand a batch of model events (and the snapshot that goes with them) to the worker, take
// the events the worker committed since the last look, and read the sequence of the newest
// committed event. Neither side waits for the other: the take only tries the outbox lock and
// the submission is a queue hand-over.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "persistence/client.hpp"

namespace status {

// Every committed event queued since the last take, oldest first; empty at once when the worker
// holds the outbox lock (the events then wait for the next take).
std::vector<persistence::RecentEvent> drain_committed_events(
    persistence::PersistenceClient& client);

// The sequence of the newest committed event (acquire load).
std::uint64_t committed_event_sequence(const persistence::PersistenceClient& client);

// The worker's event submission with its default options: not best effort, no companion.
std::expected<persistence::PendingReceipt, std::string> submit_model_events(
    persistence::PersistenceClient& client, std::vector<std::string> events,
    std::optional<std::string> snapshot);

}  // namespace status
