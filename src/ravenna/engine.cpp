// The RAVENNA browser's poll step, record cache, settings switch and view. The cache is searched
// linearly (at most 1024 records) by canonical owner name, which each record keeps from its
// arrival; `change` moves only when the visible state does (records that appear or leave, the
// error text, the settings), so a stream of refreshes leaves the live state quiet.
#include "ravenna/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "discovery/note.hpp"
#include "ravenna/preview.hpp"
#include "ravenna/sessions.hpp"

namespace ravenna {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t expiry_for(std::uint64_t now, std::uint32_t ttl) {
  const std::uint64_t seconds = std::min<std::uint32_t>(ttl, kMaxRecordTtlSeconds);
  return common::saturating_add(now, seconds * kNanosPerSecond);
}

// The index of the cached record that is the same record as `record` arriving on `interface`.
std::optional<std::size_t> find_cached(const RavennaEngine& engine, const DnsRecord& record,
                                       const std::string& canonical, std::uint32_t interface) {
  for (std::size_t i = 0; i < engine.records.size(); ++i) {
    const CachedRecord& c = engine.records[i];
    if (c.interface_index == interface && c.record.data == record.data &&
        c.canonical_name == canonical)
      return i;
  }
  return std::nullopt;
}

void set_error(RavennaEngine& engine, std::string text) {
  if (engine.last_error != text) bump_change(engine);
  engine.last_error = std::move(text);
}

std::string dotted(std::uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void send_query(RavennaEngine& engine) {
  const std::vector<DnsQuestion> questions = query_questions(engine);
  const std::vector<std::uint8_t> message = build_dns_query(questions);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  to.sin_addr.s_addr = htonl(kMdnsGroup);
  const ssize_t sent = ::sendto(engine.socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0)
    set_error(engine, std::string(kQueryFailedPrefix) + common::IoError::last_os_error().message());
}

common::IoResult<common::UniqueFd> open_mdns_socket(const common::NetworkInterface& chosen) {
  const std::uint32_t group = htonl(kMdnsGroup);
  auto opened = common::open_discovery_socket(chosen.index, std::span(&group, 1), kMdnsPort, 0);
  if (!opened) return opened;
  const int fd = opened->get();
  in_addr local{};
  local.s_addr = chosen.ipv4;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
    return common::io_failure(common::IoError::last_os_error());
  const int ttl = kMdnsTtl;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return common::io_failure(common::IoError::last_os_error());
  return opened;
}

// Start, move and stop alike: everything learned is forgotten and the generation moves.
void reset_engine(RavennaEngine& engine, common::UniqueFd socket,
                  const std::optional<common::NetworkInterface>& chosen,
                  std::optional<std::uint32_t> netmask) {
  engine.socket = std::move(socket);
  engine.records.clear();
  engine.tickets.clear();
  engine.in_flight.clear();
  engine.backoff.clear();
  engine.ticket_counter = 0;
  engine.last_query_at = 0;
  engine.rate_second = 0;
  engine.rate_count = 0;
  engine.counters = RavennaCounters{};
  engine.last_error.reset();
  if (chosen) {
    engine.interface = chosen->name;
    engine.interface_index = chosen->index;
    engine.interface_address = ntohl(chosen->ipv4);
    engine.netmask = netmask;
  } else {
    engine.interface.reset();
    engine.interface_index = 0;
    engine.interface_address = 0;
    engine.netmask.reset();
  }
  ++engine.generation;
  bump_change(engine);
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

RavennaEngine initial_engine() {
  RavennaEngine engine;
  engine.change = std::make_shared<std::atomic<std::uint64_t>>(1);
  return engine;
}

SharedRavennaEngine make_shared_engine(RavennaEngine engine) {
  return std::make_shared<common::PoisonMutex<RavennaEngine>>(std::move(engine));
}

void bump_change(RavennaEngine& engine) {
  std::atomic<std::uint64_t>& counter = *engine.change;
  std::uint64_t value = counter.load(std::memory_order_relaxed);
  while (value != kMaxU64 &&
         !counter.compare_exchange_weak(value, value + 1, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

bool address_acceptable(const RavennaEngine& engine, std::uint32_t address) {
  if (!engine.interface || !engine.netmask) return false;
  const std::uint32_t mask = *engine.netmask;
  const std::uint32_t first = address >> 24;
  if (first < 1 || first > 223 || first == 127) return false;
  if ((address | mask) == 0xFFFFFFFFu) return false;
  if ((address & mask) == address) return false;
  return (address & mask) == (engine.interface_address & mask);
}

void poll_discovery(RavennaEngine& engine, std::uint64_t now) {
  const std::size_t expired =
      std::erase_if(engine.records, [now](const CachedRecord& r) { return r.expires_at <= now; });
  if (expired > 0) {
    engine.counters.expired = common::saturating_add(engine.counters.expired, expired);
    bump_change(engine);
  }
  std::erase_if(engine.tickets, [now](const auto& item) { return item.second.expires_at <= now; });
  std::erase_if(engine.in_flight, [now](const auto& item) { return item.second <= now; });

  std::vector<std::uint8_t> buffer(kMdnsReceiveBytes);
  for (std::size_t n = 0; n < kMaxDatagramsPerPoll && engine.socket; ++n) {
    auto received = sap::receive_discovery_datagram(engine.socket.get(), buffer);
    if (received && received->source_port != kMdnsPort)
      received = common::io_failure(common::invalid_data_error(kUnexpectedSourcePort));
    if (!received) {
      const common::IoError& failure = received.error();
      if (failure.kind() == common::IoErrorKind::WouldBlock) break;
      if (failure.kind() == common::IoErrorKind::Interrupted) continue;
      if (failure.kind() == common::IoErrorKind::InvalidData && !failure.raw_os_error()) {
        ++engine.counters.invalid;
        continue;
      }
      set_error(engine, std::string(kReceiveFailedPrefix) + failure.message());
      break;
    }
    take_datagram(engine, *received, std::span(buffer).first(received->length), now);
  }

  if (!engine.socket) return;
  const std::uint64_t elapsed = now >= engine.last_query_at ? now - engine.last_query_at : 0;
  if (engine.last_query_at != 0 && elapsed < kQueryInterval) return;
  send_query(engine);
  engine.last_query_at = now < 2 ? 1 : now;
}

void take_datagram(RavennaEngine& engine, const sap::DiscoveryDatagram& datagram,
                   std::span<const std::uint8_t> bytes, std::uint64_t now) {
  ++engine.counters.received;
  const std::uint64_t second = now / kNanosPerSecond;
  if (engine.rate_second != second) {
    engine.rate_second = second;
    engine.rate_count = 0;
  } else if (engine.rate_count >= kMaxDatagramsPerSecond) {
    ++engine.counters.rate_limited;
    return;
  }
  ++engine.rate_count;

  if (!engine.interface || datagram.interface_index != engine.interface_index ||
      ntohl(datagram.destination) != kMdnsGroup ||
      !address_acceptable(engine, ntohl(datagram.source))) {
    ++engine.counters.invalid;
    return;
  }
  auto parsed = parse_dns_response(bytes);
  if (!parsed) {
    ++engine.counters.invalid;
    return;
  }
  update_cache(engine, *parsed, datagram.interface_index, now);
}

void update_cache(RavennaEngine& engine, const std::vector<DnsRecord>& records,
                  std::uint32_t interface_index, std::uint64_t now) {
  std::vector<std::string> canonical;
  canonical.reserve(records.size());
  for (const DnsRecord& r : records) canonical.push_back(canonical_dns_name(r.name));

  bool changed = false;
  for (std::size_t i = 0; i < records.size() && !changed; ++i) {
    const bool cached = find_cached(engine, records[i], canonical[i], interface_index).has_value();
    if (records[i].ttl == 0 && cached) changed = true;
    if (records[i].ttl > 0 && !cached && engine.records.size() < kMaxCachedRecords) changed = true;
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    const DnsRecord& flush = records[i];
    if (!flush.cache_flush || flush.ttl == 0) continue;
    std::erase_if(engine.records, [&](const CachedRecord& c) {
      if (c.interface_index != interface_index || c.record.type != flush.type ||
          c.canonical_name != canonical[i])
        return false;
      bool reappears = false;
      for (std::size_t j = 0; j < records.size() && !reappears; ++j)
        reappears = records[j].ttl > 0 && records[j].type == c.record.type &&
                    records[j].data == c.record.data && canonical[j] == c.canonical_name;
      if (!reappears) changed = true;
      return true;
    });
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    const DnsRecord& r = records[i];
    const auto at = find_cached(engine, r, canonical[i], interface_index);
    if (at) {
      if (r.ttl > 0) {
        engine.records[*at].expires_at = expiry_for(now, r.ttl);
        ++engine.counters.duplicates;
      } else {
        engine.records.erase(engine.records.begin() + static_cast<std::ptrdiff_t>(*at));
        ++engine.counters.withdrawals;
      }
    } else if (r.ttl > 0 && engine.records.size() < kMaxCachedRecords) {
      engine.records.push_back(
          CachedRecord{r, expiry_for(now, r.ttl), interface_index, canonical[i]});
    }
  }
  if (changed) bump_change(engine);
}

std::vector<DnsQuestion> query_questions(const RavennaEngine& engine) {
  std::vector<DnsQuestion> questions{{split_dns_name(kNodeService), kDnsTypePtr},
                                     {split_dns_name(kSessionService), kDnsTypePtr}};
  // Linear in the cache; collecting stops past 31 questions, so a query has at most 33.
  for (const CachedRecord& c : engine.records) {
    if (const auto* ptr = std::get_if<PtrData>(&c.record.data)) {
      if (dns_name_is(c.record.name, kNodeService) || dns_name_is(c.record.name, kSessionService)) {
        questions.push_back({ptr->target, kDnsTypeSrv});
        questions.push_back({ptr->target, kDnsTypeTxt});
      }
    } else if (const auto* srv = std::get_if<SrvData>(&c.record.data)) {
      questions.push_back({srv->target, kDnsTypeA});
    }
    if (questions.size() > kQuestionCollectLimit) break;
  }
  std::ranges::sort(questions, question_before);
  questions.erase(std::unique(questions.begin(), questions.end()), questions.end());
  return questions;
}

std::expected<void, std::string> set_interface(RavennaEngine& engine,
                                               const std::optional<std::string>& interface) {
  if (!interface) {
    if (engine.generation == kMaxU64) return std::unexpected(std::string(kGenerationExhausted));
    reset_engine(engine, common::UniqueFd(), std::nullopt, std::nullopt);
    return {};
  }
  auto listed = engine.network.list_interfaces ? engine.network.list_interfaces()
                                               : common::list_network_interfaces();
  if (!listed) return std::unexpected(std::string(kCannotEnumerate));
  const auto found = std::ranges::find_if(
      *listed, [&](const common::NetworkInterface& i) { return i.name == *interface; });
  if (found == listed->end() || (ntohl(found->ipv4) >> 24) == 127)
    return std::unexpected(std::string(kSelectInterface));
  const common::NetworkInterface chosen = *found;
  auto mask = engine.network.netmask_of ? engine.network.netmask_of(chosen.ipv4)
                                        : common::interface_netmask(chosen.ipv4);
  if (!mask) return std::unexpected(std::string(kCannotReadNetmask));
  if (!*mask || **mask == 0) return std::unexpected(std::string(kNoUsableNetmask));
  auto opened =
      engine.network.open_socket ? engine.network.open_socket(chosen) : open_mdns_socket(chosen);
  if (!opened) return std::unexpected(std::string(kCannotOpenPrefix) + opened.error().message());
  if (engine.generation == kMaxU64) return std::unexpected(std::string(kGenerationExhausted));
  reset_engine(engine, std::move(*opened), chosen, ntohl(**mask));
  return {};
}

nlohmann::json discovery_view(const RavennaEngine& engine, std::uint64_t now) {
  nlohmann::json view = nlohmann::json::object();
  nlohmann::json counters = nlohmann::json::object();
  counters["duplicates"] = engine.counters.duplicates;
  counters["expired"] = engine.counters.expired;
  counters["invalid"] = engine.counters.invalid;
  counters["rate_limited"] = engine.counters.rate_limited;
  counters["received"] = engine.counters.received;
  counters["withdrawals"] = engine.counters.withdrawals;
  view["counters"] = std::move(counters);
  view["error"] = optional_text(engine.last_error);
  view["generation"] = engine.generation;
  view["interface"] = optional_text(engine.interface);
  auto listed = engine.network.list_interfaces ? engine.network.list_interfaces()
                                               : common::list_network_interfaces();
  view["interfaces"] = listed ? discovery::interfaces_json(*listed) : nlohmann::json::array();
  nlohmann::json limits = nlohmann::json::object();
  limits["max_concurrency"] = kMaxPreviewsInFlight;
  limits["max_entries"] = kMaxSessions;
  limits["max_sdp_bytes"] = kMaxPreviewSdpBytes;
  limits["preview_ttl_seconds"] = kTicketLifetime / kNanosPerSecond;
  view["limits"] = std::move(limits);
  view["protocol"] = 1;
  if (engine.last_error)
    view["status"] = "error";
  else
    view["status"] = engine.socket ? "listening" : "disabled";
  nlohmann::json streams = nlohmann::json::array();
  for (const RavennaSession& s : list_sessions(engine, now)) {
    nlohmann::json item = nlohmann::json::object();
    item["address"] = dotted(s.address);
    item["expires_in_seconds"] = s.expires_at > now ? (s.expires_at - now) / kNanosPerSecond : 0;
    item["host"] = s.host;
    item["id"] = s.id;
    item["interface"] = optional_text(engine.interface);
    item["kind"] = s.kind;
    item["name"] = s.name;
    item["path"] = optional_text(s.path);
    item["port"] = s.port;
    item["requires_session_name"] = !s.path.has_value();
    item["state"] = "active";
    item["version"] = s.version;
    streams.push_back(std::move(item));
  }
  view["streams"] = std::move(streams);
  return view;
}

}  // namespace ravenna
