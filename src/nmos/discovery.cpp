// The NMOS discovery state and its operations. Every request in flight (a refresh's scan, a
// manifest fetch) races its time limit and the settings watch, a timer that each settings change
// cancels and replaces: the change thereby ends them all, and the generation check under the
// lock makes whatever they might still write harmless.
#include "nmos/discovery.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ids.hpp"
#include "common/utf8.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nmos {

namespace {

constexpr std::string_view kGenerationExhausted = "NMOS generation exhausted";
constexpr std::string_view kInvalidSelection = "invalid NMOS selection";
constexpr std::string_view kPreviewCounterExhausted = "preview counter exhausted";
constexpr std::string_view kResolveResourceUrl = "invalid resource URL";
constexpr std::string_view kResolveSourceId = "invalid NMOS Source ID";
constexpr std::string_view kNoManifest = "sender has no SDP manifest";
constexpr std::string_view kEtagInvalid = "invalid manifest ETag";
constexpr std::string_view kEtagTooLong = "manifest ETag exceeds 256 bytes";
constexpr std::string_view kSdpNotUtf8 = "SDP is not UTF-8";
constexpr std::string_view kResolveFormatAudio = "urn:x-nmos:format:audio";

namespace asio = boost::asio;
constexpr auto kDiscoveryTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<asio::steady_timer> new_watch(const asio::any_io_executor& executor) {
  return std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
}

// The work, its time limit and the settings watch, whichever ends first. The work runs as a task
// of its own, so that a limit or a settings change ends it at its next wait; the race is made of
// plain timers rather than awaitable operators, whose cancellation slots do not survive being
// nested inside a request's own cancellable task.
template <class T>
http::Task<NmosResult<T>> within_limits(http::Task<NmosResult<T>> work,
                                        std::shared_ptr<asio::steady_timer> watch,
                                        Clock::duration limit) {
  struct Race {
    explicit Race(const asio::any_io_executor& executor) : done(executor) {}
    std::optional<NmosResult<T>> result;
    bool settings_changed = false;
    bool over = false;
    asio::steady_timer done;
    asio::cancellation_signal stop_work;
    asio::cancellation_signal stop_watch;
  };
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->done.expires_after(limit);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Race> r, http::Task<NmosResult<T>> task) -> http::Task<void> {
        auto outcome = co_await std::move(task);
        r->result = std::move(outcome);
        r->done.cancel();
      }(race, std::move(work)),
      asio::bind_cancellation_slot(race->stop_work.slot(), asio::detached));
  watch->async_wait(asio::bind_cancellation_slot(race->stop_watch.slot(),
                                                 [race](const boost::system::error_code&) {
                                                   // Cancelled either by a settings change or by
                                                   // this race's end; only the first counts.
                                                   if (race->over || race->result) return;
                                                   race->settings_changed = true;
                                                   race->done.cancel();
                                                 }));
  if (!race->result && !race->settings_changed) co_await race->done.async_wait(kDiscoveryTuple);
  race->over = true;
  race->stop_watch.emit(asio::cancellation_type::all);
  if (race->result) co_return std::move(*race->result);
  race->stop_work.emit(asio::cancellation_type::terminal);
  if (race->settings_changed) co_return nmos_failure(NmosError::Kind::SelectionChanged);
  co_return nmos_failure(NmosError::Kind::TimeLimit);
}

void clear_results(NmosDiscoveryState& state) {
  state.streams.clear();
  state.api_versions.clear();
  state.previews.clear();
  state.error.reset();
  state.last_scan.reset();
  state.truncated = false;
  state.refreshing = false;
  if (state.stale_wakeup) state.stale_wakeup->cancel();
  state.stale_wakeup.reset();
}

// Ends every request in flight of the old settings.
void replace_watch(NmosDiscoveryService& service) {
  if (service.state.settings_watch) service.state.settings_watch->cancel();
  service.state.settings_watch = new_watch(service.executor);
}

http::Task<void> stale_wakeup(SharedDiscovery service, std::uint64_t generation,
                              Clock::time_point instant,
                              std::shared_ptr<asio::steady_timer> timer) {
  auto [error] = co_await timer->async_wait(kDiscoveryTuple);
  if (error) co_return;
  std::lock_guard lock(service->mutex);
  const NmosDiscoveryState& state = service->state;
  if (state.generation != generation || state.last_scan != instant) co_return;
  if (state.error || service->now() - instant > kStaleAfter)
    bump_change_counter(*service->change_counter);
}

void finish_refresh(const SharedDiscovery& service, std::uint64_t generation,
                    NmosResult<ScanResult> outcome) {
  std::lock_guard lock(service->mutex);
  NmosDiscoveryState& state = service->state;
  if (state.generation != generation) return;
  state.refreshing = false;
  bump_change_counter(*service->change_counter);
  if (!outcome) {
    state.error = format_nmos_error(outcome.error());
    state.previews.clear();
    return;
  }
  const Clock::time_point now = service->now();
  std::erase_if(state.previews, [&](const auto& item) {
    const auto found = outcome->streams.find(item.first);
    return found == outcome->streams.end() || found->second.version != item.second.version ||
           now - item.second.created > kPreviewLifetime;
  });
  state.streams = std::move(outcome->streams);
  state.api_versions = std::move(outcome->api_versions);
  state.truncated = outcome->truncated;
  state.last_scan = now;
  state.error.reset();
  if (state.stale_wakeup) state.stale_wakeup->cancel();
  state.stale_wakeup =
      std::make_shared<asio::steady_timer>(service->executor, service->stale_wakeup_delay);
  asio::co_spawn(service->executor, stale_wakeup(service, generation, now, state.stale_wakeup),
                 asio::detached);
}

// Runs interrupt_refresh when the refresh task ends without reaching its completion step.
struct RefreshGuard {
  SharedDiscovery service;
  std::uint64_t generation = 0;
  bool finished = false;
  ~RefreshGuard() {
    if (!finished && service) interrupt_refresh(*service, generation);
  }
};

http::Task<NmosResult<SenderManifest>> manifest_work(http::Client client, SharedQueryConfig config,
                                                     NmosStream selected) {
  auto first = co_await resolve_sender(client, config, selected);
  if (!first) co_return nmos_failure(first.error());
  const auto href = first->sender.find("manifest_href");
  if (href == first->sender.end() || !href->is_string()) co_return nmos_invalid(kNoManifest);
  auto url = check_manifest_href(*config, href->get_ref<const std::string&>());
  if (!url) co_return nmos_failure(url.error());
  auto fetched = co_await http::fetch(client, config, std::move(*url), http::FetchKind::Sdp);
  if (!fetched) co_return nmos_failure(fetched.error());
  SenderManifest manifest;
  if (const std::string* tag = http::find_header(fetched->headers, "etag")) {
    for (unsigned char c : *tag)
      if ((c < 32 && c != '\t') || c > 126) co_return nmos_invalid(kEtagInvalid);
    if (tag->size() > kMaxEtagBytes) co_return nmos_invalid(kEtagTooLong);
    manifest.etag = *tag;
  }
  if (!common::is_utf8(fetched->body)) co_return nmos_invalid(kSdpNotUtf8);
  manifest.sdp = std::move(fetched->body);
  auto again = co_await resolve_sender(std::move(client), std::move(config), std::move(selected));
  if (!again) co_return nmos_failure(again.error());
  co_return manifest;
}

}  // namespace

std::optional<OperationPermit::Held> OperationPermit::try_acquire() {
  std::lock_guard lock(mutex_);
  if (taken_) return std::nullopt;
  taken_ = true;
  return Held(shared_from_this());
}

void OperationPermit::release() {
  std::lock_guard lock(mutex_);
  taken_ = false;
}

SharedDiscovery make_discovery_service(asio::any_io_executor executor, http::Client client) {
  auto service = std::make_shared<NmosDiscoveryService>(std::move(executor), std::move(client));
  service->state.settings_watch = new_watch(service->executor);
  return service;
}

void bump_change_counter(ChangeCounter& counter) {
  std::uint64_t value = counter.load(std::memory_order_relaxed);
  while (value != std::numeric_limits<std::uint64_t>::max() &&
         !counter.compare_exchange_weak(value, value + 1, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

std::uint64_t current_generation(NmosDiscoveryService& service) {
  std::lock_guard lock(service.mutex);
  return service.state.generation;
}

NmosResult<std::uint64_t> apply_settings(NmosDiscoveryService& service,
                                         const NmosSettings& settings) {
  auto compiled = validate_settings(settings);
  if (!compiled) return nmos_failure(compiled.error());
  std::lock_guard lock(service.mutex);
  NmosDiscoveryState& state = service.state;
  if (service.closed) return nmos_failure(NmosError::Kind::Disabled);
  if (settings.expected_generation != state.generation)
    return nmos_failure(NmosError::Kind::SelectionChanged);
  if (state.generation == std::numeric_limits<std::uint64_t>::max())
    return nmos_invalid(kGenerationExhausted);
  ++state.generation;
  clear_results(state);
  state.settings =
      *compiled ? std::make_shared<const NmosQueryConfig>(std::move(**compiled)) : nullptr;
  replace_watch(service);
  bump_change_counter(*service.change_counter);
  return state.generation;
}

void disable_discovery(NmosDiscoveryService& service) {
  std::lock_guard lock(service.mutex);
  NmosDiscoveryState& state = service.state;
  service.closed = true;
  if (state.generation != std::numeric_limits<std::uint64_t>::max()) ++state.generation;
  clear_results(state);
  state.settings.reset();
  if (state.settings_watch) state.settings_watch->cancel();
  bump_change_counter(*service.change_counter);
}

NmosResult<RefreshTicket> begin_refresh(NmosDiscoveryService& service) {
  auto permit = service.permit->try_acquire();
  if (!permit) return nmos_failure(NmosError::Kind::Busy);
  std::lock_guard lock(service.mutex);
  NmosDiscoveryState& state = service.state;
  if (!state.settings) return nmos_failure(NmosError::Kind::Disabled);
  state.refreshing = true;
  bump_change_counter(*service.change_counter);
  return RefreshTicket{std::move(*permit), state.generation, state.settings};
}

NmosResult<void> start_refresh(const SharedDiscovery& service) {
  auto ticket = begin_refresh(*service);
  if (!ticket) return nmos_failure(ticket.error());
  asio::co_spawn(service->executor, run_refresh(service, std::move(*ticket)), asio::detached);
  return {};
}

http::Task<void> run_refresh(SharedDiscovery service, RefreshTicket ticket) {
  RefreshGuard guard{service, ticket.generation};
  std::shared_ptr<asio::steady_timer> watch;
  bool current = false;
  {
    std::lock_guard lock(service->mutex);
    current = service->state.generation == ticket.generation;
    watch = service->state.settings_watch;
  }
  NmosResult<ScanResult> outcome = nmos_failure(NmosError::Kind::SelectionChanged);
  if (current) {
    auto scan = scan_senders(service->client, ticket.settings);
    outcome = co_await within_limits(std::move(scan), std::move(watch), service->refresh_limit);
  }
  finish_refresh(service, ticket.generation, std::move(outcome));
  guard.finished = true;
}

void interrupt_refresh(NmosDiscoveryService& service, std::uint64_t generation) {
  std::lock_guard lock(service.mutex);
  NmosDiscoveryState& state = service.state;
  if (state.generation != generation || !state.refreshing) return;
  state.refreshing = false;
  state.error = std::string(kRefreshInterrupted);
  state.previews.clear();
  bump_change_counter(*service.change_counter);
}

NmosResult<NmosStream> current_sender(const NmosDiscoveryState& state, Clock::time_point now,
                                      std::uint64_t generation, std::string_view id,
                                      std::string_view version) {
  if (!state.settings) return nmos_failure(NmosError::Kind::Disabled);
  if (generation != state.generation) return nmos_failure(NmosError::Kind::SelectionChanged);
  if (state.error || !state.last_scan || now - *state.last_scan > kStaleAfter)
    return nmos_failure(NmosError::Kind::Stale);
  const auto found = state.streams.find(std::string(id));
  if (found == state.streams.end() || found->second.version != version)
    return nmos_failure(NmosError::Kind::SelectionChanged);
  return found->second;
}

NmosResult<Selection> lookup_selection(NmosDiscoveryService& service, std::uint64_t generation,
                                       std::string_view id, std::string_view version) {
  if (!is_canonical_id(id) || !is_digest_text(version)) return nmos_invalid(kInvalidSelection);
  std::lock_guard lock(service.mutex);
  auto stream = current_sender(service.state, service.now(), generation, id, version);
  if (!stream) return nmos_failure(stream.error());
  return Selection{std::move(*stream), service.state.settings};
}

nlohmann::json state_document(NmosDiscoveryService& service) {
  std::lock_guard lock(service.mutex);
  const NmosDiscoveryState& state = service.state;
  const Clock::time_point now = service.now();
  const bool fresh = !state.error && state.last_scan && now - *state.last_scan <= kStaleAfter;
  nlohmann::json view = nlohmann::json::object();
  view["protocol"] = 1;
  view["generation"] = state.generation;
  std::string_view status = "ready";
  if (!state.settings)
    status = "disabled";
  else if (state.refreshing)
    status = "refreshing";
  else if (state.error)
    status = "error";
  else if (!state.last_scan)
    status = "configured";
  else if (!fresh)
    status = "stale";
  view["status"] = status;
  view["error"] = state.error ? nlohmann::json(*state.error) : nlohmann::json(nullptr);
  nlohmann::json origins = nlohmann::json::array();
  if (state.settings) {
    std::string registry = state.settings->query_base.text();
    if (state.settings->pinned_version) {
      auto versioned =
          versioned_query_url(state.settings->query_base, *state.settings->pinned_version);
      if (versioned) registry = versioned->text();
    }
    view["registry_url"] = registry;
    for (const std::string& origin : state.settings->allowed_origins) origins.push_back(origin);
  } else {
    view["registry_url"] = nullptr;
  }
  view["authenticated"] = state.settings && state.settings->authorization.has_value();
  view["allowed_manifest_origins"] = std::move(origins);
  view["api_versions"] = state.api_versions;
  view["truncated"] = state.truncated;
  view["stale"] = !fresh;
  view["age_seconds"] =
      state.last_scan
          ? nlohmann::json(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_scan).count()))
          : nlohmann::json(nullptr);
  nlohmann::json limits = nlohmann::json::object();
  limits["max_entries"] = kMaxScanEntries;
  limits["max_sdp_bytes"] = http::kSdpBodyLimit;
  limits["max_concurrency"] = kMaxResolutions;
  limits["preview_seconds"] = kPreviewLifetime.count();
  view["limits"] = std::move(limits);
  nlohmann::json streams = nlohmann::json::array();
  for (const auto& [id, stream] : state.streams) streams.push_back(stream_value(stream));
  view["streams"] = std::move(streams);
  return view;
}

http::Task<NmosResult<ResolvedSender>> resolve_sender(http::Client client, SharedQueryConfig config,
                                                      NmosStream selected) {
  auto sender_url =
      join_query_path(selected.query_url, "senders/" + selected.id, kResolveResourceUrl);
  if (!sender_url) co_return nmos_failure(sender_url.error());
  auto sender = co_await http::fetch_json(client, config, std::move(*sender_url));
  if (!sender) co_return nmos_failure(sender.error());
  const auto id = sender->find("id");
  if (id == sender->end() || !id->is_string() || id->get_ref<const std::string&>() != selected.id)
    co_return nmos_failure(NmosError::Kind::SelectionChanged);
  auto listed = read_sender_listing(*sender);
  if (!listed) co_return nmos_failure(listed.error());
  if (!*listed) co_return nmos_failure(NmosError::Kind::SelectionChanged);
  auto flow_id = read_text_member(*sender, "flow_id");
  if (!flow_id) co_return nmos_failure(flow_id.error());
  auto flow_url = join_query_path(selected.query_url, "flows/" + *flow_id, kResolveResourceUrl);
  if (!flow_url) co_return nmos_failure(flow_url.error());
  auto flow = co_await http::fetch_json(client, config, std::move(*flow_url));
  if (!flow) co_return nmos_failure(flow.error());
  if (auto identity = check_identity(*flow, *flow_id); !identity)
    co_return nmos_failure(identity.error());
  const auto format = flow->find("format");
  if (format == flow->end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kResolveFormatAudio)
    co_return nmos_failure(NmosError::Kind::SelectionChanged);
  auto source_id = read_text_member(*flow, "source_id");
  if (!source_id) co_return nmos_failure(source_id.error());
  if (!is_canonical_id(*source_id)) co_return nmos_invalid(kResolveSourceId);
  auto source_url =
      join_query_path(selected.query_url, "sources/" + *source_id, kResolveResourceUrl);
  if (!source_url) co_return nmos_failure(source_url.error());
  auto source = co_await http::fetch_json(client, config, std::move(*source_url));
  if (!source) co_return nmos_failure(source.error());
  if (auto identity = check_identity(*source, *source_id); !identity)
    co_return nmos_failure(identity.error());
  auto stream =
      accept_sender(*config, selected.query_url, *sender, *flow, *source, selected.api_version);
  if (!stream) co_return nmos_failure(stream.error());
  if (stream->version != selected.version)
    co_return nmos_failure(NmosError::Kind::SelectionChanged);
  ResolvedSender resolved{std::move(*stream), std::move(*sender)};
  co_return resolved;
}

http::Task<NmosResult<SenderManifest>> fetch_sender_manifest(SharedDiscovery service,
                                                             std::uint64_t generation,
                                                             Selection selection,
                                                             std::chrono::milliseconds limit) {
  std::shared_ptr<asio::steady_timer> watch;
  {
    std::lock_guard lock(service->mutex);
    if (service->state.generation != generation)
      co_return nmos_failure(NmosError::Kind::SelectionChanged);
    watch = service->state.settings_watch;
  }
  auto work = manifest_work(service->client, selection.settings, std::move(selection.stream));
  co_return co_await within_limits(std::move(work), std::move(watch), limit);
}

std::string preview_token(std::uint64_t generation, std::uint64_t counter, std::string_view id,
                          std::string_view version, std::string_view sdp_digest,
                          const std::optional<std::string>& etag) {
  std::string tagged = "None";
  if (etag) {
    tagged = "Some(\"";
    for (char c : *etag) {
      if (c == '"' || c == '\\') {
        tagged += '\\';
        tagged += c;
      } else if (c == '\t') {
        tagged += "\\t";
      } else {
        tagged += c;
      }
    }
    tagged += "\")";
  }
  std::string text = std::to_string(generation);
  const std::string counter_text = std::to_string(counter);
  for (std::string_view part :
       {std::string_view(counter_text), id, version, sdp_digest, std::string_view(tagged)}) {
    text += '\0';
    text += part;
  }
  return common::sha256_hex(text);
}

NmosResult<PreviewEntry> record_preview(NmosDiscoveryService& service, std::uint64_t generation,
                                        std::string_view id, std::string_view version,
                                        const SenderManifest& manifest) {
  std::lock_guard lock(service.mutex);
  NmosDiscoveryState& state = service.state;
  const Clock::time_point now = service.now();
  if (auto stream = current_sender(state, now, generation, id, version); !stream)
    return nmos_failure(stream.error());
  if (state.preview_counter == std::numeric_limits<std::uint64_t>::max())
    return nmos_invalid(kPreviewCounterExhausted);
  ++state.preview_counter;
  PreviewEntry entry;
  entry.sdp_digest = common::sha256_hex(manifest.sdp);
  entry.token = preview_token(generation, state.preview_counter, id, version, entry.sdp_digest,
                              manifest.etag);
  entry.version = std::string(version);
  entry.sdp = manifest.sdp;
  entry.etag = manifest.etag;
  entry.created = now;
  std::erase_if(state.previews,
                [&](const auto& item) { return now - item.second.created > kPreviewLifetime; });
  const std::string key(id);
  if (state.previews.size() >= kMaxPreviews && !state.previews.contains(key)) {
    // The earliest entry; the map's byte order of ids breaks ties.
    auto oldest = state.previews.begin();
    for (auto it = state.previews.begin(); it != state.previews.end(); ++it)
      if (it->second.created < oldest->second.created) oldest = it;
    state.previews.erase(oldest);
  }
  state.previews.insert_or_assign(key, entry);
  return entry;
}

}  // namespace nmos
