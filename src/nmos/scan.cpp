// The sender scan. Pages are read one after another per version; resolutions run as four worker
// tasks that take the next work item as each finishes. The first failure cancels the other
// workers at once, and so does a cancelled scan.
#include "nmos/scan.hpp"

#include <deque>
#include <set>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nmos {

namespace {

constexpr std::string_view kScanVersionsInvalid = "invalid Query API versions response";
constexpr std::string_view kScanNoVersion =
    "registry does not advertise supported Query API v1.3 or v1.2";
constexpr std::string_view kScanCyclic = "cyclic NMOS pagination";
constexpr std::string_view kScanCollectionInvalid = "invalid senders collection";
constexpr std::string_view kScanDuplicate = "duplicate sender in Query API scan";
constexpr std::string_view kScanResourceUrl = "invalid resource URL";
constexpr std::string_view kScanSourceId = "invalid NMOS Source ID";
constexpr std::string_view kScanQueryUrl = "invalid Query API URL";
constexpr std::string_view kScanFormatAudio = "urn:x-nmos:format:audio";

// What the resolution workers share: the queue, the result, the first failure and the count of
// workers still running; `done` is cancelled when the last one ends or the first one fails.
struct ResolutionPool {
  explicit ResolutionPool(const boost::asio::any_io_executor& executor) : done(executor) {
    done.expires_at(boost::asio::steady_timer::time_point::max());
  }
  std::deque<ScanWorkItem> queue;
  ScanResult result;
  std::optional<NmosError> failure;
  std::size_t running = 0;
  boost::asio::steady_timer done;
  std::array<boost::asio::cancellation_signal, kMaxResolutions> stop;
};

struct VersionCandidate {
  std::string label;
  http::HttpUrl url;
};

http::Task<NmosResult<std::vector<VersionCandidate>>> select_versions(http::Client client,
                                                                      SharedQueryConfig config) {
  std::vector<VersionCandidate> out;
  if (config->pinned_version) {
    auto url = versioned_query_url(config->query_base, *config->pinned_version);
    if (!url) co_return nmos_invalid(kScanQueryUrl);
    out.push_back({std::string(*config->pinned_version), std::move(*url)});
    co_return out;
  }
  http::HttpUrl base = config->query_base;
  auto listed = co_await http::fetch_json(client, config, std::move(base));
  if (!listed) co_return nmos_failure(listed.error());
  if (!listed->is_array() || listed->size() > kMaxVersionList)
    co_return nmos_invalid(kScanVersionsInvalid);
  bool v13 = false;
  bool v12 = false;
  for (const nlohmann::json& element : *listed) {
    if (!element.is_string()) continue;
    std::string_view text = element.get_ref<const std::string&>();
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    v13 = v13 || text == kQueryApiV13;
    v12 = v12 || text == kQueryApiV12;
  }
  for (std::string_view version : {kQueryApiV13, kQueryApiV12}) {
    if ((version == kQueryApiV13 && !v13) || (version == kQueryApiV12 && !v12)) continue;
    auto url = versioned_query_url(config->query_base, version);
    if (!url) co_return nmos_invalid(kScanQueryUrl);
    out.push_back({std::string(version), std::move(*url)});
  }
  if (out.empty()) co_return nmos_invalid(kScanNoVersion);
  co_return out;
}

// One version's collection in page order, and whether a bound cut it short.
struct Collection {
  std::vector<nlohmann::json> senders;
  bool truncated = false;
};

http::Task<NmosResult<Collection>> collect_version(http::Client client, SharedQueryConfig config,
                                                   const VersionCandidate& version) {
  auto collection_url = join_query_path(version.url, "senders", kScanQueryUrl);
  if (!collection_url) co_return nmos_failure(collection_url.error());
  http::HttpUrl page = *collection_url;
  page.query = "subscription.active=true&paging.limit=" + std::to_string(kPageRequestLimit);
  std::set<std::string> visited;
  Collection out;
  for (std::size_t index = 0; index < kMaxPagesPerVersion; ++index) {
    if (!visited.insert(page.text()).second) co_return nmos_invalid(kScanCyclic);
    auto fetched = co_await http::fetch(client, config, page, http::FetchKind::Json);
    // A registry without paging support answers 501: ask again with the filter alone, then
    // with no query at all.
    if (index == 0 && !fetched && fetched.error().kind == NmosError::Kind::EndpointStatus &&
        fetched.error().status == 501) {
      page.query = "subscription.active=true";
      fetched = co_await http::fetch(client, config, page, http::FetchKind::Json);
      if (!fetched && fetched.error().kind == NmosError::Kind::EndpointStatus &&
          fetched.error().status == 501) {
        page.query.reset();
        fetched = co_await http::fetch(client, config, page, http::FetchKind::Json);
      }
    }
    if (!fetched) co_return nmos_failure(fetched.error());
    auto elements = read_senders_page(fetched->body);
    if (!elements) co_return nmos_failure(elements.error());
    if (elements->empty()) co_return out;
    auto next = http::next_page_url(fetched->headers, page, *collection_url);
    if (!next) co_return nmos_failure(next.error());
    for (nlohmann::json& element : *elements) {
      if (out.senders.size() == kMaxScanEntries) {
        out.truncated = true;
        co_return out;
      }
      out.senders.push_back(std::move(element));
    }
    if (!*next) co_return out;
    if (out.senders.size() == kMaxScanEntries || index + 1 == kMaxPagesPerVersion) {
      out.truncated = true;
      co_return out;
    }
    page = std::move(**next);
  }
  co_return out;
}

http::Task<void> resolution_worker(http::Client client, SharedQueryConfig config,
                                   std::shared_ptr<ResolutionPool> pool) {
  while (!pool->queue.empty() && !pool->failure) {
    ScanWorkItem item = std::move(pool->queue.front());
    pool->queue.pop_front();
    auto resolved = co_await resolve_scan_candidate(client, config, std::move(item));
    if (!resolved) {
      if (!pool->failure) pool->failure = resolved.error();
      break;
    }
    if (auto* stream = std::get_if<NmosStream>(&*resolved)) {
      std::string id = stream->id;
      pool->result.streams.insert_or_assign(std::move(id), std::move(*stream));
    }
  }
  if (--pool->running == 0 || pool->failure) pool->done.cancel();
}

}  // namespace

NmosResult<nlohmann::json> read_senders_page(std::string_view body) {
  auto value = common::parse_json_value(body);
  if (!value || !value->is_array()) return nmos_invalid(kScanCollectionInvalid);
  if (value->size() > kMaxScanEntries) return nmos_failure(NmosError::Kind::ResponseTooLarge);
  return std::move(*value);
}

http::Task<NmosResult<ResolvedCandidate>> resolve_scan_candidate(http::Client client,
                                                                 SharedQueryConfig config,
                                                                 ScanWorkItem item) {
  auto listed = read_sender_listing(item.sender);
  if (!listed) co_return nmos_failure(listed.error());
  if (!*listed) co_return ResolvedCandidate(ScanSkipped{});
  const std::string flow_id = item.sender["flow_id"].get<std::string>();
  auto flow_url = join_query_path(item.query_url, "flows/" + flow_id, kScanResourceUrl);
  if (!flow_url) co_return nmos_failure(flow_url.error());
  auto flow = co_await http::fetch_json(client, config, std::move(*flow_url));
  if (!flow) co_return nmos_failure(flow.error());
  if (auto identity = check_identity(*flow, flow_id); !identity)
    co_return nmos_failure(identity.error());
  const auto format = flow->find("format");
  if (format == flow->end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kScanFormatAudio)
    co_return ResolvedCandidate(ScanSkipped{});
  auto source_id = read_text_member(*flow, "source_id");
  if (!source_id) co_return nmos_failure(source_id.error());
  if (!is_canonical_id(*source_id)) co_return nmos_invalid(kScanSourceId);
  auto source_url = join_query_path(item.query_url, "sources/" + *source_id, kScanResourceUrl);
  if (!source_url) co_return nmos_failure(source_url.error());
  auto source = co_await http::fetch_json(client, config, std::move(*source_url));
  if (!source) co_return nmos_failure(source.error());
  if (auto identity = check_identity(*source, *source_id); !identity)
    co_return nmos_failure(identity.error());
  auto stream =
      accept_sender(*config, item.query_url, item.sender, *flow, *source, item.api_version);
  if (!stream) co_return nmos_failure(stream.error());
  co_return ResolvedCandidate(std::move(*stream));
}

http::Task<NmosResult<ScanResult>> scan_senders(http::Client client, SharedQueryConfig config) {
  auto versions = co_await select_versions(client, config);
  if (!versions) co_return nmos_failure(versions.error());
  auto result = std::make_shared<ScanResult>();
  auto queue = std::make_shared<std::deque<ScanWorkItem>>();
  std::set<std::string> scan_ids;
  for (const VersionCandidate& version : *versions) {
    result->api_versions.push_back(version.label);
    auto collection = co_await collect_version(client, config, version);
    if (!collection) co_return nmos_failure(collection.error());
    result->truncated = result->truncated || collection->truncated;
    std::set<std::string> version_ids;
    for (nlohmann::json& sender : collection->senders) {
      auto listed = read_sender_listing(sender);
      if (!listed) co_return nmos_failure(listed.error());
      if (!*listed) continue;
      std::string id = sender["id"].get<std::string>();
      if (!version_ids.insert(id).second) co_return nmos_invalid(kScanDuplicate);
      if (!scan_ids.insert(id).second) continue;
      if (queue->size() == kMaxScanEntries) {
        result->truncated = true;
        continue;
      }
      queue->push_back({version.label, version.url, std::move(sender)});
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto pool = std::make_shared<ResolutionPool>(executor);
  pool->queue = std::move(*queue);
  pool->result = std::move(*result);
  pool->running = kMaxResolutions;
  for (std::size_t i = 0; i < kMaxResolutions; ++i) {
    // A worker that fails abnormally or is cancelled counts as unreachable.
    boost::asio::co_spawn(
        executor, resolution_worker(client, config, pool),
        boost::asio::bind_cancellation_slot(pool->stop[i].slot(), [pool](std::exception_ptr e) {
          if (!e) return;
          if (!pool->failure) pool->failure = NmosError::of(NmosError::Kind::Unreachable);
          if (pool->running > 0) --pool->running;
          pool->done.cancel();
        }));
  }
  while (pool->running > 0 && !pool->failure) {
    auto [waited] =
        co_await pool->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited != boost::asio::error::operation_aborted) break;
    pool->done.expires_at(boost::asio::steady_timer::time_point::max());
    // A cancelled scan: its own wait was aborted while workers still run.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      if (!pool->failure) pool->failure = NmosError::of(NmosError::Kind::Unreachable);
      break;
    }
  }
  if (pool->failure) {
    for (auto& stop : pool->stop) stop.emit(boost::asio::cancellation_type::terminal);
    co_return nmos_failure(*pool->failure);
  }
  co_return std::move(pool->result);
}

}  // namespace nmos
