// Preview and monitor checks. Each step re-reads the session list, so a begin and its finish see
// the engine as it is at that moment; the generation taken at the begin makes any settings change
// in between fail the finish. A fetch failure backs the endpoint off (2, 4 ... 64 s) and voids
// its ticket; only a successful fetch clears the back-off.
#include "ravenna/preview.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "config/sdp.hpp"
#include "discovery/note.hpp"
#include "ravenna/sessions.hpp"

namespace ravenna {

namespace {

std::optional<RavennaSession> listed_session(const RavennaEngine& engine, std::string_view id,
                                             std::string_view version, std::uint64_t now) {
  for (RavennaSession& s : list_sessions(engine, now))
    if (s.id == id && s.version == version) return std::move(s);
  return std::nullopt;
}

bool valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSessionNameBytes || !common::is_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const common::Utf8Decoded d = common::decode_utf8_at(name, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return false;
    i += d.length;
  }
  return true;
}

void record_failure(RavennaEngine& engine, const std::string& id, std::uint64_t now) {
  auto found = engine.backoff.find(id);
  if (found == engine.backoff.end()) {
    if (engine.backoff.size() >= kMaxBackoffEntries) return;
    found = engine.backoff.emplace(id, RavennaBackoff{}).first;
  }
  RavennaBackoff& b = found->second;
  b.failures = b.failures == 0 ? 1 : std::min(b.failures + 1, kMaxBackoffFailures);
  b.until = common::saturating_add(now, (std::uint64_t{1} << b.failures) * kNanosPerSecond);
}

}  // namespace

std::optional<std::uint32_t> declared_ssrc(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ssrc:";
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    const std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) continue;
    rest = rest.substr(start);
    std::string_view word = rest.substr(0, rest.find_first_of(kBlanks));
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint32_t value = 0;
    const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || p != word.data() + word.size()) continue;
    return value;
  }
  return std::nullopt;
}

std::expected<RavennaPreviewJob, std::string> begin_preview(
    RavennaEngine& engine, std::string_view id, std::string_view version,
    const std::optional<std::string>& session_name, std::uint64_t now) {
  std::erase_if(engine.in_flight, [now](const auto& item) { return item.second <= now; });
  if (engine.in_flight.size() >= kMaxPreviewsInFlight)
    return std::unexpected(std::string(kConcurrencyLimit));
  std::optional<RavennaSession> session = listed_session(engine, id, version, now);
  if (!session) return std::unexpected(std::string(kSelectionGone));
  if (auto b = engine.backoff.find(session->id); b != engine.backoff.end() && b->second.until > now)
    return std::unexpected(std::string(kBackingOff));
  std::string path;
  if (session->path) {
    path = *session->path;
  } else {
    if (!session_name) return std::unexpected(std::string(kNeedsSessionName));
    if (!valid_session_name(*session_name))
      return std::unexpected(std::string(kInvalidSessionName));
    path = "/by-name/" + percent_encode(*session_name);
  }
  if (engine.ticket_counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(kTicketExhausted));
  ++engine.ticket_counter;
  engine.in_flight[engine.ticket_counter] = common::saturating_add(now, kLeaseLifetime);

  RavennaPreviewJob job;
  job.id = std::string(id);
  job.version = std::string(version);
  job.session_name = session_name;
  job.host = session->host;
  job.address = session->address;
  job.port = session->port;
  job.path = std::move(path);
  job.generation = engine.generation;
  job.interface_index = engine.interface_index;
  job.interface_address = engine.interface_address;
  job.ticket = engine.ticket_counter;
  return job;
}

std::expected<nlohmann::ordered_json, std::string> finish_preview(RavennaEngine& engine,
                                                                  const RavennaPreviewJob& job,
                                                                  const DescribeOutcome& outcome,
                                                                  std::uint64_t now) {
  engine.in_flight.erase(job.ticket);
  if (job.generation != engine.generation || !listed_session(engine, job.id, job.version, now))
    return std::unexpected(std::string(kChangedDuringPreview));
  if (!outcome) {
    record_failure(engine, job.id, now);
    engine.tickets.erase(job.id);
    return std::unexpected(outcome.error());
  }
  const std::string& sdp = *outcome;
  if (sdp.size() > kMaxPreviewSdpBytes) return std::unexpected(std::string(kSdpTooLarge));
  engine.backoff.erase(job.id);
  const std::string token = common::sha256_hex(job.version + ':' + job.path + ':' + sdp);
  if (engine.tickets.size() >= kMaxTickets && !engine.tickets.contains(job.id))
    engine.tickets.erase(engine.tickets.begin());
  engine.tickets[job.id] = RavennaPreviewTicket{job.version, token, sdp, job.session_name,
                                                common::saturating_add(now, kTicketLifetime)};

  const std::optional<std::uint32_t> ssrc = declared_ssrc(sdp);
  auto parsed =
      config::parse_source_sdp(kPreviewSourceId, kPreviewSourceName, sdp, ssrc.value_or(0),
                               engine.interface.value_or(std::string()), true, true);
  nlohmann::ordered_json reason = nullptr;
  if (!parsed)
    reason = parsed.error();
  else if (parsed->analysis)
    reason = discovery::analysis_only_note(std::move(parsed->analysis->reason));
  if (!ssrc && reason.is_null()) reason = std::string(kEnterSsrc);

  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["id"] = job.id;
  document["version"] = job.version;
  document["preview_token"] = token;
  document["sdp"] = sdp;
  document["interface"] = engine.interface ? nlohmann::ordered_json(*engine.interface)
                                           : nlohmann::ordered_json(nullptr);
  document["compatible"] = parsed.has_value();
  document["reason"] = std::move(reason);
  document["declared_ssrc"] =
      ssrc ? nlohmann::ordered_json(*ssrc) : nlohmann::ordered_json(nullptr);
  return document;
}

std::expected<MonitorSdp, std::string> check_preview_ticket(const RavennaEngine& engine,
                                                            std::string_view id,
                                                            std::string_view version,
                                                            std::string_view preview_token,
                                                            std::uint64_t now) {
  if (!listed_session(engine, id, version, now))
    return std::unexpected(std::string(kSelectionExpired));
  const auto found = engine.tickets.find(std::string(id));
  if (found == engine.tickets.end() || found->second.version != version ||
      found->second.preview_token != preview_token || found->second.expires_at <= now)
    return std::unexpected(std::string(kPreviewAgain));
  if (!engine.interface) return std::unexpected(std::string(kDisabled));
  return MonitorSdp{found->second.sdp, *engine.interface};
}

std::expected<RavennaPreviewJob, std::string> begin_monitor_check(RavennaEngine& engine,
                                                                  std::string_view id,
                                                                  std::string_view version,
                                                                  std::string_view preview_token,
                                                                  std::uint64_t now) {
  if (auto checked = check_preview_ticket(engine, id, version, preview_token, now); !checked)
    return std::unexpected(std::move(checked.error()));
  const std::optional<std::string> session_name = engine.tickets.at(std::string(id)).session_name;
  return begin_preview(engine, id, version, session_name, now);
}

std::expected<MonitorSdp, std::string> finish_monitor_check(RavennaEngine& engine,
                                                            const RavennaPreviewJob& job,
                                                            const DescribeOutcome& outcome,
                                                            std::string_view preview_token,
                                                            std::uint64_t now) {
  auto document = finish_preview(engine, job, outcome, now);
  if (!document) return std::unexpected(std::move(document.error()));
  if ((*document)["preview_token"].get<std::string>() == preview_token)
    return check_preview_ticket(engine, job.id, job.version, preview_token, now);
  engine.tickets.erase(job.id);
  return std::unexpected(std::string(kSdpChanged));
}

}  // namespace ravenna
