// The SAP listener. Counters only count; `revision` moves when something an operator sees moves:
// the settings, the error, an entry added, replaced, withdrawn, expired, turned stale, or repeated
// after being withdrawn or stale. Repeats are recognised by their SDP bytes, so only new and
// replacing announcements are digested and given to the source SDP parser.
#include "sap/listener.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "discovery/note.hpp"

namespace sap {

namespace {

constexpr std::uint64_t kRepeatGapFloor = kNanosPerSecond;
constexpr std::uint64_t kRateWindow = kNanosPerSecond - 1;  // a window spans 0..999,999,999 ns
constexpr config::Ipv4Address kDefaultGroups[] = {{{224, 2, 127, 254}}, {{239, 255, 255, 255}}};

// now - then, 0 when the clock reads earlier than `then`.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}
std::uint64_t interval_times(std::uint64_t factor, std::uint64_t interval) {
  if (factor != 0 && interval > std::numeric_limits<std::uint64_t>::max() / factor)
    return std::numeric_limits<std::uint64_t>::max();
  return factor * interval;
}

void bump_revision(SapState& state) {
  std::atomic<std::uint64_t>& counter = *state.revision;
  std::uint64_t value = counter.load(std::memory_order_relaxed);
  while (value != std::numeric_limits<std::uint64_t>::max() &&
         !counter.compare_exchange_weak(value, value + 1, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

bool is_multicast_group(const config::Ipv4Address& address) {
  return address.octets[0] >= 224 && address.octets[0] <= 239;
}

std::uint32_t network_order(const config::Ipv4Address& address) {
  std::uint32_t value = 0;
  std::memcpy(&value, address.octets.data(), 4);
  return value;
}

config::Ipv4Address address_of(std::uint32_t network_order_value) {
  config::Ipv4Address address;
  std::memcpy(address.octets.data(), &network_order_value, 4);
  return address;
}

common::IoResult<std::vector<common::NetworkInterface>> listed_interfaces(const SapState& state) {
  return state.network.list_interfaces ? state.network.list_interfaces()
                                       : common::list_network_interfaces();
}

bool stale_after(const SapEntry& entry, std::uint64_t gap) {
  return gap > std::max(interval_times(3, entry.interval), kMinAnnouncementInterval);
}

void make_entry(SapState& state, SapAnnouncement announcement, std::uint64_t now,
                std::uint64_t interval) {
  describe_sap_announcement(announcement, state.interface.value_or(std::string()));
  SapEntry entry{std::move(announcement), now, interval, false};
  std::string id = entry.announcement.id;
  state.entries.insert_or_assign(std::move(id), std::move(entry));
  bump_revision(state);
}

void apply_announcement(SapState& state, SapAnnouncement a, std::uint64_t now) {
  auto it = state.entries.find(a.id);
  if (it == state.entries.end()) {
    if (a.deletion) return;
    if (state.entries.size() >= kMaxSapEntries) {
      ++state.counters.capacity_dropped;
      return;
    }
    make_entry(state, std::move(a), now, kMinAnnouncementInterval);
    return;
  }
  SapEntry& e = it->second;
  const SapAnnouncement& known = e.announcement;
  if (a.session_version < known.session_version) {
    ++state.counters.outdated;
    return;
  }
  if (!a.deletion && a.sdp == known.sdp) {
    const std::uint64_t gap = elapsed_since(now, e.last_seen);
    if (e.withdrawn || stale_after(e, gap)) bump_revision(state);
    if (gap > kRepeatGapFloor) e.interval = std::max(gap, kMinAnnouncementInterval);
    e.last_seen = now;
    e.announcement.message_id_hash = a.message_id_hash;
    e.withdrawn = false;
    ++state.counters.duplicates;
  } else if (!a.deletion && a.session_version != known.session_version &&
             (a.message_id_hash == 0 || a.message_id_hash != known.message_id_hash)) {
    make_entry(state, std::move(a), now, e.interval);
  } else if (a.deletion && a.session_version == known.session_version &&
             a.message_id_hash == known.message_id_hash) {
    if (!e.withdrawn) bump_revision(state);
    e.withdrawn = true;
    ++state.counters.withdrawals;
  } else {
    ++state.counters.outdated;
  }
}

nlohmann::json optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json counters_json(const SapCounters& c) {
  nlohmann::json out = nlohmann::json::object();
  out["received"] = c.received;
  out["invalid"] = c.invalid;
  out["unsupported"] = c.unsupported;
  out["duplicates"] = c.duplicates;
  out["outdated"] = c.outdated;
  out["withdrawals"] = c.withdrawals;
  out["expired"] = c.expired;
  out["capacity_dropped"] = c.capacity_dropped;
  out["rate_limited"] = c.rate_limited;
  out["wrong_interface"] = c.wrong_interface;
  return out;
}

nlohmann::json stream_json(const SapEntry& entry, const std::string& interface, std::uint64_t now) {
  const SapAnnouncement& a = entry.announcement;
  nlohmann::json out = nlohmann::json::object();
  out["id"] = a.id;
  out["version"] = a.version;
  out["name"] = a.name;
  out["origin"] = config::format_ipv4_address(a.origin);
  out["sender"] = config::format_ipv4_address(a.sender);
  out["interface"] = interface;
  out["format"] = optional_json(a.format);
  out["sample_rate"] = optional_json(a.sample_rate);
  out["channels"] = optional_json(a.channels);
  out["ssrc"] = optional_json(a.ssrc);
  out["compatible"] = a.compatible;
  out["reason"] = optional_json(a.reason);
  out["state"] = entry_state_name(entry_state(entry, now));
  out["age_seconds"] = elapsed_since(now, entry.last_seen) / kNanosPerSecond;
  out["source"] = optional_json(a.source);
  return out;
}

}  // namespace

std::string_view entry_state_name(SapEntryState state) {
  switch (state) {
    case SapEntryState::Active:
      return "active";
    case SapEntryState::Stale:
      return "stale";
    case SapEntryState::Withdrawn:
      return "withdrawn";
  }
  return "active";
}

SapEntryState entry_state(const SapEntry& entry, std::uint64_t now) {
  if (entry.withdrawn) return SapEntryState::Withdrawn;
  return stale_after(entry, elapsed_since(now, entry.last_seen)) ? SapEntryState::Stale
                                                                 : SapEntryState::Active;
}

SapState initial_engine_state() {
  SapState state;
  state.groups.assign(std::begin(kDefaultGroups), std::end(kDefaultGroups));
  state.revision = std::make_shared<std::atomic<std::uint64_t>>(1);
  return state;
}

SharedSapState make_shared_sap_state(SapState state) {
  return std::make_shared<common::PoisonMutex<SapState>>(std::move(state));
}

std::expected<void, std::string> configure_listener(
    SapState& state, const std::optional<std::string>& interface,
    const std::optional<std::vector<config::Ipv4Address>>& groups) {
  std::vector<config::Ipv4Address> chosen;
  if (!groups) {
    chosen.assign(std::begin(kDefaultGroups), std::end(kDefaultGroups));
  } else {
    if (groups->empty() || groups->size() > kMaxSapGroups ||
        !std::ranges::all_of(*groups, is_multicast_group))
      return std::unexpected(std::string(kChooseGroups));
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if (std::find(groups->begin(), groups->begin() + static_cast<std::ptrdiff_t>(i),
                    (*groups)[i]) != groups->begin() + static_cast<std::ptrdiff_t>(i))
        return std::unexpected(std::string(kDuplicateGroups));
    }
    chosen = *groups;
  }

  std::optional<common::NetworkInterface> selected;
  common::UniqueFd socket;
  if (interface) {
    auto listed = listed_interfaces(state);
    if (!listed) return std::unexpected(std::string(kCannotEnumerate));
    auto found = std::ranges::find_if(
        *listed, [&](const common::NetworkInterface& item) { return item.name == *interface; });
    if (found == listed->end()) return std::unexpected(std::string(kSelectInterface));
    selected = *found;
    std::vector<std::uint32_t> joined;
    for (const config::Ipv4Address& group : chosen) joined.push_back(network_order(group));
    auto opened = state.network.open_socket
                      ? state.network.open_socket(selected->index, joined)
                      : common::open_discovery_socket(selected->index, joined, kSapPort, 0);
    if (!opened)
      return std::unexpected(std::string(kCannotListenPrefix) + opened.error().message());
    socket = std::move(*opened);
  }

  if (selected) {
    state.interface = selected->name;
    state.interface_index = selected->index;
    state.interface_address = address_of(selected->ipv4);
  } else {
    state.interface.reset();
    state.interface_index = 0;
    state.interface_address = config::Ipv4Address{};
  }
  state.socket = std::move(socket);
  state.groups = std::move(chosen);
  state.entries.clear();
  state.counters = SapCounters{};
  state.error.reset();
  if (state.generation == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(kGenerationExhausted));
  ++state.generation;
  state.rate_window_start = 0;
  state.rate_count = 0;
  bump_revision(state);
  return {};
}

void poll_announcements(SapState& state, std::uint64_t now, std::uint64_t unix_seconds) {
  // Linear in the table, at most 256 entries.
  for (const auto& [id, entry] : state.entries) {
    if (entry_state(entry, state.last_poll) != entry_state(entry, now)) {
      bump_revision(state);
      break;
    }
  }
  state.last_poll = now;

  const std::uint64_t ntp_now = common::saturating_add(unix_seconds, kNtpUnixOffset);
  const std::size_t expired = std::erase_if(state.entries, [&](const auto& item) {
    const SapEntry& entry = item.second;
    const std::uint64_t age = elapsed_since(now, entry.last_seen);
    const bool too_old = age > std::max(interval_times(10, entry.interval), kMinExpiryAge);
    const auto& stop = entry.announcement.stop_time;
    return too_old || (stop && *stop < ntp_now);
  });
  if (expired > 0) {
    state.counters.expired += expired;
    bump_revision(state);
  }

  if (!state.socket) return;
  std::vector<std::uint8_t> buffer(kSapReceiveBufferBytes);
  for (std::size_t n = 0; n < kMaxDatagramsPerPoll && state.socket; ++n) {
    std::ranges::fill(buffer, 0);
    auto received = receive_discovery_datagram(state.socket.get(), buffer);
    if (!received) {
      const common::IoError& failure = received.error();
      if (failure.kind() == common::IoErrorKind::WouldBlock) return;
      if (failure.kind() == common::IoErrorKind::Interrupted) continue;
      if (failure.kind() == common::IoErrorKind::InvalidData && !failure.raw_os_error()) {
        ++state.counters.invalid;
        continue;
      }
      state.error = std::string(kReceiveFailedPrefix) + failure.message();
      state.socket.reset();
      bump_revision(state);
      return;
    }
    take_datagram(state, *received, std::span(buffer).first(received->length), now);
  }
}

void take_datagram(SapState& state, const DiscoveryDatagram& datagram,
                   std::span<const std::uint8_t> bytes, std::uint64_t now) {
  const config::Ipv4Address destination = address_of(datagram.destination);
  if (!state.interface || datagram.interface_index != state.interface_index ||
      std::ranges::find(state.groups, destination) == state.groups.end()) {
    ++state.counters.wrong_interface;
    return;
  }
  const bool window_open = elapsed_since(now, state.rate_window_start) <= kRateWindow;
  if (window_open && state.rate_count >= kMaxDatagramsPerWindow) {
    ++state.counters.rate_limited;
    return;
  }
  if (!window_open) {
    state.rate_window_start = now;
    state.rate_count = 0;
  }
  ++state.rate_count;
  ++state.counters.received;

  SapDatagram input{bytes, address_of(datagram.source), state.interface_index, *state.interface};
  auto parsed = parse_sap_datagram(input);
  if (!parsed) {
    if (parsed.error() == SapRefusal::Invalid)
      ++state.counters.invalid;
    else
      ++state.counters.unsupported;
    return;
  }
  apply_announcement(state, std::move(*parsed), now);
}

nlohmann::json build_view(const SapState& state, std::uint64_t now) {
  auto listed = listed_interfaces(state);
  nlohmann::json view = nlohmann::json::object();
  view["protocol"] = 1;
  view["generation"] = state.generation;
  view["interface"] = optional_json(state.interface);
  nlohmann::json groups = nlohmann::json::array();
  for (const config::Ipv4Address& group : state.groups)
    groups.push_back(config::format_ipv4_address(group));
  view["groups"] = std::move(groups);
  view["interfaces"] = listed ? discovery::interfaces_json(*listed) : nlohmann::json::array();
  if (state.error || !listed)
    view["status"] = "error";
  else
    view["status"] = state.socket ? "listening" : "disabled";
  if (state.error)
    view["error"] = *state.error;
  else if (!listed)
    view["error"] = std::string(kEnumerateFailedPrefix) + listed.error().message();
  else
    view["error"] = nullptr;
  nlohmann::json limits = nlohmann::json::object();
  limits["max_entries"] = kMaxSapEntries;
  limits["max_sdp_bytes"] = kMaxAnnouncedSdpBytes;
  view["limits"] = std::move(limits);
  view["counters"] = counters_json(state.counters);
  nlohmann::json streams = nlohmann::json::array();
  if (state.interface) {
    for (const auto& [id, entry] : state.entries)
      streams.push_back(stream_json(entry, *state.interface, now));
  }
  view["streams"] = std::move(streams);
  return view;
}

std::expected<std::string, std::string_view> announcement_sdp(const SapState& state,
                                                              std::string_view id,
                                                              std::string_view version) {
  auto it = state.entries.find(std::string(id));
  if (it == state.entries.end()) return std::unexpected(kAnnouncementGone);
  if (it->second.announcement.version != version) return std::unexpected(kAnnouncementChanged);
  return it->second.announcement.sdp;
}

std::expected<MonitorCandidate, std::string_view> monitor_candidate(const SapState& state,
                                                                    std::string_view id,
                                                                    std::string_view version,
                                                                    std::uint64_t now) {
  auto it = state.entries.find(std::string(id));
  if (it == state.entries.end()) return std::unexpected(kAnnouncementGone);
  const SapEntry& entry = it->second;
  if (entry.announcement.version != version) return std::unexpected(kAnnouncementChangedPreview);
  if (entry_state(entry, now) != SapEntryState::Active)
    return std::unexpected(kAnnouncementNotActive);
  if (!state.interface) return std::unexpected(kDiscoveryDisabled);
  return MonitorCandidate{entry.announcement.sdp, *state.interface};
}

}  // namespace sap
