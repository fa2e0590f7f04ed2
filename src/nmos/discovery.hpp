// The NMOS discovery service: the one in-memory discovery state (settings, the last refresh's
// senders, the preview table, the generation that every settings change raises), the single
// operation permit that refresh, preview and monitor share, the refresh task with its 15 s limit
// and stale wake-up, and the manifest fetch with its re-resolution of the sender. Everything runs
// on the server's one io_context; the state's mutex is held only for short steps, never across
// a fetch. A settings change cancels every request in flight. Include only from .cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "nmos/http/fetch.hpp"
#include "nmos/scan.hpp"
#include "nmos/sender.hpp"
#include "nmos/settings.hpp"

namespace nmos {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRefreshLimit{15};
inline constexpr std::chrono::seconds kStaleAfter{60};
inline constexpr std::chrono::milliseconds kStaleWakeup{60'001};
inline constexpr std::chrono::seconds kManifestLimit{8};
inline constexpr std::chrono::seconds kPreviewLifetime{30};
inline constexpr std::size_t kMaxPreviews = 8;
inline constexpr std::size_t kMaxEtagBytes = 256;
inline constexpr std::string_view kRefreshInterrupted = "NMOS refresh interrupted; refresh again";

// One preview the monitor route may rely on.
struct PreviewEntry {
  std::string token;
  std::string version;  // the fingerprint it was issued for
  std::string sdp;
  std::string sdp_digest;
  std::optional<std::string> etag;
  Clock::time_point created;
};

struct NmosDiscoveryState {
  std::vector<std::string> api_versions;
  SharedQueryConfig settings;  // null: discovery disabled
  std::optional<std::string> error;
  std::optional<Clock::time_point> last_scan;
  std::uint64_t generation = 0;
  std::map<std::string, NmosStream> streams;
  std::map<std::string, PreviewEntry> previews;
  std::uint64_t preview_counter = 0;
  bool truncated = false;
  bool refreshing = false;
  // Cancelled and replaced at every settings change: requests in flight wait on it.
  std::shared_ptr<boost::asio::steady_timer> settings_watch;
  std::shared_ptr<boost::asio::steady_timer> stale_wakeup;
};

// The single permit of refresh, preview and monitor, taken without waiting.
class OperationPermit : public std::enable_shared_from_this<OperationPermit> {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<OperationPermit> permit) : permit_(std::move(permit)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (permit_) permit_->release();
    }

   private:
    std::shared_ptr<OperationPermit> permit_;
  };
  std::optional<Held> try_acquire();

 private:
  void release();
  std::mutex mutex_;
  bool taken_ = false;
};

using ChangeCounter = std::atomic<std::uint64_t>;

// The discovery service's handle, created once at start and shared by the routes and tasks.
struct NmosDiscoveryService {
  NmosDiscoveryService(boost::asio::any_io_executor on, http::Client with)
      : executor(std::move(on)), client(std::move(with)) {}

  boost::asio::any_io_executor executor;
  http::Client client;
  std::mutex mutex;
  NmosDiscoveryState state;
  std::shared_ptr<OperationPermit> permit = std::make_shared<OperationPermit>();
  // Bumped on every change of the state; the live state reports it under the topic "nmos".
  std::shared_ptr<ChangeCounter> change_counter = std::make_shared<ChangeCounter>(1);
  // The monotonic clock; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The refresh's time limit and the delay of its stale wake-up; tests shorten them.
  Clock::duration refresh_limit = kRefreshLimit;
  Clock::duration stale_wakeup_delay = kStaleWakeup;
  // Closed at the server's stop: settings are refused from then on.
  bool closed = false;
};

using SharedDiscovery = std::shared_ptr<NmosDiscoveryService>;

SharedDiscovery make_discovery_service(boost::asio::any_io_executor executor, http::Client client);

// Raises the counter by one unless it is saturated.
void bump_change_counter(ChangeCounter& counter);

std::uint64_t current_generation(NmosDiscoveryService& service);

// Validates, then replaces the settings under the generation guard; the new generation.
NmosResult<std::uint64_t> apply_settings(NmosDiscoveryService& service,
                                         const NmosSettings& settings);

// The stop: discovery disabled, its requests cancelled, its wake-up dropped, and later settings
// refused.
void disable_discovery(NmosDiscoveryService& service);

// A started refresh: the permit, the generation it belongs to and the settings it reads.
struct RefreshTicket {
  OperationPermit::Held permit;
  std::uint64_t generation = 0;
  SharedQueryConfig settings;
};

NmosResult<RefreshTicket> begin_refresh(NmosDiscoveryService& service);
// begin_refresh, then the refresh task spawned on the service's executor.
NmosResult<void> start_refresh(const SharedDiscovery& service);
http::Task<void> run_refresh(SharedDiscovery service, RefreshTicket ticket);
// A refresh that ended without finishing: the error "NMOS refresh interrupted; refresh again"
// when its generation is still current and it still shows as refreshing.
void interrupt_refresh(NmosDiscoveryService& service, std::uint64_t generation);

// The selection checks under the lock (the state locked by the caller).
NmosResult<NmosStream> current_sender(const NmosDiscoveryState& state, Clock::time_point now,
                                      std::uint64_t generation, std::string_view id,
                                      std::string_view version);

struct Selection {
  NmosStream stream;
  SharedQueryConfig settings;
};
NmosResult<Selection> lookup_selection(NmosDiscoveryService& service, std::uint64_t generation,
                                       std::string_view id, std::string_view version);

// The view of GET/PUT "/api/v1/nmos", members in byte order of their names.
nlohmann::json state_document(NmosDiscoveryService& service);

// The sender, flow and source read again; SelectionChanged unless they give the same stream.
struct ResolvedSender {
  NmosStream stream;
  nlohmann::json sender;
};
http::Task<NmosResult<ResolvedSender>> resolve_sender(http::Client client, SharedQueryConfig config,
                                                      NmosStream selected);

struct SenderManifest {
  std::string sdp;
  std::optional<std::string> etag;
};
// The manifest of the selected stream within the limit, abandoned when the settings change.
http::Task<NmosResult<SenderManifest>> fetch_sender_manifest(SharedDiscovery service,
                                                             std::uint64_t generation,
                                                             Selection selection,
                                                             std::chrono::milliseconds limit);

// The preview token of its six parts.
std::string preview_token(std::uint64_t generation, std::uint64_t counter, std::string_view id,
                          std::string_view version, std::string_view sdp_digest,
                          const std::optional<std::string>& etag);

// Steps that close a preview under the lock: the selection checked again, the counter raised,
// the table tidied and the entry stored; the entry.
NmosResult<PreviewEntry> record_preview(NmosDiscoveryService& service, std::uint64_t generation,
                                        std::string_view id, std::string_view version,
                                        const SenderManifest& manifest);

}  // namespace nmos
