// The SAP listener: the discovery settings (one interface, one to four multicast groups), the
// receive socket, the table of at most 256 announcements with their ageing, the ten counters that
// explain what was refused, and the view the operator routes answer. One SapState lives behind
// one lock; the discovery runner polls it every 50 ms and the routes configure and read it, each
// with the lock held for one short step that never waits. Only `revision` is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/net.hpp"
#include "common/poison_mutex.hpp"
#include "common/unique_fd.hpp"
#include "config/source.hpp"
#include "sap/announcement.hpp"
#include "sap/receive.hpp"

namespace sap {

inline constexpr std::uint16_t kSapPort = 9875;
inline constexpr std::size_t kMaxSapEntries = 256;
inline constexpr std::size_t kMaxSapGroups = 4;
inline constexpr std::size_t kMaxDatagramsPerPoll = 64;
inline constexpr std::uint32_t kMaxDatagramsPerWindow = 200;
inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::uint64_t kMinAnnouncementInterval = 300 * kNanosPerSecond;
inline constexpr std::uint64_t kMinExpiryAge = 3600 * kNanosPerSecond;
// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
inline constexpr std::uint64_t kNtpUnixOffset = 2'208'988'800;

inline constexpr std::string_view kChooseGroups = "choose 1..4 IPv4 multicast SAP groups";
inline constexpr std::string_view kDuplicateGroups = "duplicate SAP multicast groups";
inline constexpr std::string_view kCannotEnumerate = "cannot enumerate network interfaces";
inline constexpr std::string_view kSelectInterface = "select an available IPv4 network interface";
inline constexpr std::string_view kCannotListenPrefix = "cannot listen for SAP: ";
inline constexpr std::string_view kGenerationExhausted = "SAP generation exhausted";
inline constexpr std::string_view kReceiveFailedPrefix = "SAP receive failed: ";
inline constexpr std::string_view kEnumerateFailedPrefix = "Cannot enumerate IPv4 interfaces: ";
inline constexpr std::string_view kAnnouncementGone =
    "announcement is no longer available; refresh discovery";
inline constexpr std::string_view kAnnouncementChanged = "announcement changed; refresh discovery";
inline constexpr std::string_view kAnnouncementChangedPreview =
    "announcement changed; preview it again before monitoring";
inline constexpr std::string_view kAnnouncementNotActive =
    "announcement is stale or withdrawn; wait for a fresh announcement";
inline constexpr std::string_view kDiscoveryDisabled = "discovery is disabled";

// The counters in their shown order.
struct SapCounters {
  std::uint64_t received = 0;
  std::uint64_t invalid = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t outdated = 0;
  std::uint64_t withdrawals = 0;
  std::uint64_t expired = 0;
  std::uint64_t capacity_dropped = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t wrong_interface = 0;

  bool operator==(const SapCounters&) const = default;
};

// One announcement in the table: the described announcement, when it was last heard (uptime
// nanoseconds), the estimated interval between its repeats (at least 300 s) and whether its
// sender withdrew it.
struct SapEntry {
  SapAnnouncement announcement;
  std::uint64_t last_seen = 0;
  std::uint64_t interval = kMinAnnouncementInterval;
  bool withdrawn = false;
};

enum class SapEntryState : std::uint8_t { Active, Stale, Withdrawn };

// "active", "stale" or "withdrawn".
std::string_view entry_state_name(SapEntryState state);

// Withdrawn when withdrawn; else stale when more than max(3 x interval, 300 s) passed since it was
// last seen; else active.
SapEntryState entry_state(const SapEntry& entry, std::uint64_t now);

using SapRevision = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where the listener finds interfaces and opens its socket; empty members use the host's.
struct SapNetwork {
  std::function<common::IoResult<std::vector<common::NetworkInterface>>()> list_interfaces;
  std::function<common::IoResult<common::UniqueFd>(std::uint32_t interface_index,
                                                   std::span<const std::uint32_t> groups)>
      open_socket;
};

struct SapState {
  std::vector<config::Ipv4Address> groups;
  std::optional<std::string> interface;
  std::uint32_t interface_index = 0;
  config::Ipv4Address interface_address;
  common::UniqueFd socket;
  std::optional<std::string> error;
  std::map<std::string, SapEntry> entries;  // by id, in byte order
  SapCounters counters;
  std::uint64_t rate_window_start = 0;
  std::uint32_t rate_count = 0;
  std::uint64_t last_poll = 0;
  std::uint64_t generation = 0;
  // Raised by one, saturating, whenever the settings, the error or the table change; read
  // without the lock by the live state as the topic "sap".
  SapRevision revision;
  SapNetwork network;
};

using SharedSapState = std::shared_ptr<common::PoisonMutex<SapState>>;

// The state at start: groups 224.2.127.254 and 239.255.255.255, no interface, no socket, no
// error, an empty table, counters and generation 0, and a new revision counter at 1.
SapState initial_engine_state();
SharedSapState make_shared_sap_state(SapState state);

// Changes the settings once every check passed: the groups (absent: the defaults), the interface
// (absent: stop listening) with a new socket, an empty table, zero counters, no error and a new
// generation. The error text of the first failing check; "SAP generation exhausted" comes after
// the change was made.
std::expected<void, std::string> configure_listener(
    SapState& state, const std::optional<std::string>& interface,
    const std::optional<std::vector<config::Ipv4Address>>& groups);

// One poll at uptime `now`: state changes since the previous poll, expiry (age and SDP stop time
// against `unix_seconds`), then at most 64 datagrams received without waiting.
void poll_announcements(SapState& state, std::uint64_t now, std::uint64_t unix_seconds);

// One received datagram (its bytes and identity) after the receive: interface and group, rate
// window, parse and table. Part of the poll.
void take_datagram(SapState& state, const DiscoveryDatagram& datagram,
                   std::span<const std::uint8_t> bytes, std::uint64_t now);

// The SAP view document at `now`; members in byte order of their names.
nlohmann::json build_view(const SapState& state, std::uint64_t now);

// The SDP of the entry `id` when its version is `version`, whatever its state.
std::expected<std::string, std::string_view> announcement_sdp(const SapState& state,
                                                              std::string_view id,
                                                              std::string_view version);

struct MonitorCandidate {
  std::string sdp;
  std::string interface;
};

// The SDP and the listener's interface for adopting the entry `id`: it must have `version`, be
// active at `now`, and the listener must have an interface.
std::expected<MonitorCandidate, std::string_view> monitor_candidate(const SapState& state,
                                                                    std::string_view id,
                                                                    std::string_view version,
                                                                    std::uint64_t now);

}  // namespace sap
