// The RAVENNA engine: a passive multicast DNS browser on one chosen interface. Its state (record
// cache, counters, settings, preview state) is one record behind one lock; the discovery runner
// polls it every 50 ms and the operator routes configure and read it, each holding the lock for one
// step that never waits for the network. Only `change` is read without the lock (by the live
// state, as the topic "ravenna").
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
#include "ravenna/dns.hpp"
#include "sap/receive.hpp"

namespace ravenna {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251, host byte order
inline constexpr std::size_t kMdnsReceiveBytes = 9000;
inline constexpr std::size_t kMaxCachedRecords = 1024;
inline constexpr std::size_t kMaxDatagramsPerPoll = 64;
inline constexpr std::uint32_t kMaxDatagramsPerSecond = 256;
inline constexpr std::uint32_t kMaxRecordTtlSeconds = 4500;
inline constexpr std::size_t kQuestionCollectLimit = 31;
inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::uint64_t kQueryInterval = 5 * kNanosPerSecond;
inline constexpr int kMdnsTtl = 255;

inline constexpr std::string_view kSessionService = "_ravenna_session._sub._rtsp._tcp.local";
inline constexpr std::string_view kNodeService = "_ravenna._sub._rtsp._tcp.local";

inline constexpr std::string_view kUnexpectedSourcePort = "unexpected discovery source port";
inline constexpr std::string_view kReceiveFailedPrefix = "mDNS receive failed: ";
inline constexpr std::string_view kQueryFailedPrefix = "mDNS query failed: ";
inline constexpr std::string_view kCannotEnumerate = "cannot enumerate IPv4 interfaces";
inline constexpr std::string_view kSelectInterface =
    "select an available non-loopback IPv4 interface";
inline constexpr std::string_view kCannotReadNetmask = "cannot read interface netmask";
inline constexpr std::string_view kNoUsableNetmask =
    "selected interface has no usable IPv4 netmask";
inline constexpr std::string_view kCannotOpenPrefix = "cannot open mDNS socket: ";
inline constexpr std::string_view kGenerationExhausted = "RAVENNA generation exhausted";

// A record of the cache: as received, with its expiry (uptime ns), the interface it arrived on,
// and its owner name's canonical form, kept so lookups do not fold case again.
struct CachedRecord {
  DnsRecord record;
  std::uint64_t expires_at = 0;
  std::uint32_t interface_index = 0;
  std::string canonical_name;
};

struct RavennaCounters {
  std::uint64_t received = 0;
  std::uint64_t invalid = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t expired = 0;
  std::uint64_t withdrawals = 0;
  std::uint64_t rate_limited = 0;
  bool operator==(const RavennaCounters&) const = default;
};

// A preview's result kept for the monitor route: valid 30 s.
struct RavennaPreviewTicket {
  std::string version;
  std::string preview_token;
  std::string sdp;
  std::optional<std::string> session_name;
  std::uint64_t expires_at = 0;
};

// An endpoint whose last fetch failed.
struct RavennaBackoff {
  std::uint64_t until = 0;
  std::uint32_t failures = 0;
};

using ChangeCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where the engine finds interfaces and opens its socket; empty members use the host's.
struct RavennaNetwork {
  std::function<common::IoResult<std::vector<common::NetworkInterface>>()> list_interfaces;
  // The netmask (network byte order) of the entry with this address; nothing when none matches.
  std::function<common::IoResult<std::optional<std::uint32_t>>(std::uint32_t address)> netmask_of;
  std::function<common::IoResult<common::UniqueFd>(const common::NetworkInterface&)> open_socket;
};

struct RavennaEngine {
  std::vector<CachedRecord> records;  // at most 1024, in insertion order
  std::optional<std::string> interface;
  std::uint32_t interface_index = 0;
  std::uint32_t interface_address = 0;   // host byte order
  std::optional<std::uint32_t> netmask;  // host byte order
  common::UniqueFd socket;
  std::optional<std::string> last_error;
  ChangeCounter change;
  std::uint64_t generation = 0;
  std::map<std::string, RavennaPreviewTicket> tickets;  // by session id
  std::map<std::uint64_t, std::uint64_t> in_flight;     // ticket number to deadline
  std::uint64_t ticket_counter = 0;
  std::map<std::string, RavennaBackoff> backoff;  // by session id, at most 256
  std::uint64_t last_query_at = 0;
  RavennaCounters counters;
  std::uint64_t rate_second = 0;
  std::uint32_t rate_count = 0;
  RavennaNetwork network;
};

using SharedRavennaEngine = std::shared_ptr<common::PoisonMutex<RavennaEngine>>;

// Disabled, empty, generation 0, and a new change counter at 1.
RavennaEngine initial_engine();
SharedRavennaEngine make_shared_engine(RavennaEngine engine);

// Raises `change` by one, saturating.
void bump_change(RavennaEngine& engine);

// One poll step at uptime `now`: purge, at most 64 datagrams, then the query when one is due.
// Failures end in a counter or in `last_error`.
void poll_discovery(RavennaEngine& engine, std::uint64_t now);

// One datagram taken from the socket (source port 5353 already checked): rate window, interface,
// destination and source checks, parse and cache. Part of the poll.
void take_datagram(RavennaEngine& engine, const sap::DiscoveryDatagram& datagram,
                   std::span<const std::uint8_t> bytes, std::uint64_t now);

// The cache update with the records of one message that arrived on `interface_index`.
void update_cache(RavennaEngine& engine, const std::vector<DnsRecord>& records,
                  std::uint32_t interface_index, std::uint64_t now);

// The questions of the next query, sorted and without duplicates.
std::vector<DnsQuestion> query_questions(const RavennaEngine& engine);

// The engine's address checks for an mDNS source or an advertised address (host byte order):
// an interface with a known netmask, first octet 1..223 and not 127, neither the subnet's
// broadcast nor its network address, inside the interface's subnet.
bool address_acceptable(const RavennaEngine& engine, std::uint32_t address);

// Switches the engine to the named interface (none: stop). A refusal leaves it unchanged.
std::expected<void, std::string> set_interface(RavennaEngine& engine,
                                               const std::optional<std::string>& interface);

// The RAVENNA view at uptime `now`; members in byte order of their names.
nlohmann::json discovery_view(const RavennaEngine& engine, std::uint64_t now);

}  // namespace ravenna
