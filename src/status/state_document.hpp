// The state snapshot document: everything the monitoring runtime knows at one instant, built from
// the locked monitoring state so that every member describes the same instant. The live state
// task adds its own members and publishes the result to the live hub; GET /api/v1/state and the
// live stream serve what the hub holds. Viewers read the whole document, so it carries summaries
// only: no password, key, token or credentialed URL ever reaches it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "status/state.hpp"

namespace persistence {
struct PersistenceClient;
}

namespace status {

inline constexpr std::uint64_t kPcmFreshnessMs = 100;
inline constexpr std::uint64_t kTelemetryBatchIntervalNs = 100'000'000;
inline constexpr std::string_view kClockUnverified =
    "System clock discipline is not verified by local PTP observation";

// The build's facts the document names under "build".
struct BuildFacts {
  std::string version;
  std::string source_commit;
  std::uint64_t pcm_ring_slots = 0;
  std::uint64_t pcm_ring_ms = 0;
};

// The document at now (uptime clock). The caller holds the monitoring state's lock and took the
// reading just before the call; inside, the audio monitor and the persistence status read their
// own guarded state, the notification cell is only tried, and the configuration owner's read
// lock is taken last.
nlohmann::json build_state_snapshot(const MonitorState& state, std::uint64_t now,
                                    const BuildFacts& build);

// The "notifications" member: a copy of the stored notification status, or
// {"available": true, "status_refresh_pending": true} while its cell is being written. Never
// waits.
nlohmann::json status_availability_value(const persistence::PersistenceClient* client);

// The fixed "analysis_coverage" statement.
nlohmann::json analysis_coverage();

// Takes out of a document everything that must not reach a viewer: members named for a secret
// (passwords, secrets, keys, tokens and their kin) are replaced by the text "redacted", and the
// user information of every URL-like text ("scheme://user:password@host/...") is dropped.
void redact_secrets(nlohmann::json& document);

}  // namespace status
