// Publication of a local source runtime. Counters never wrap: a sequence at its maximum
// refuses the publication instead.
#include "model/publication.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "model/restore.hpp"

namespace model {
namespace {

constexpr std::string_view kRestoreAfterActivation = "restore after activation";
constexpr std::string_view kRestoreClock = "restore clock";
constexpr std::string_view kRestoreRefused = "restore event refusal";
constexpr std::string_view kInitialWithoutIdentity =
    "initial events require genuine prepared identity before activation";
constexpr std::string_view kInitialRefused = "initial configuration events refused; no replay";
constexpr std::uint64_t kPublicationMax = std::numeric_limits<std::uint64_t>::max();

void raise_model_revision(LocalSourceRuntime& runtime) {
  if (!runtime.model_revision_valid) return;
  if (runtime.model_revision == kPublicationMax) {
    runtime.model_revision_valid = false;
    return;
  }
  ++runtime.model_revision;
}

}  // namespace

PublicationRing::PublicationRing(std::size_t capacity)
    : slots_(std::max<std::size_t>(capacity, 1)) {}

bool PublicationRing::try_push(PublicationSlot& slot) {
  const std::uint64_t write = write_.load(std::memory_order_relaxed);
  if (!open() || write == kPublicationMax || write - read_count() >= slots_.size()) return false;
  slots_[write % slots_.size()] = std::move(slot);
  write_.store(write + 1, std::memory_order_seq_cst);
  return true;
}

std::optional<PublicationSlot> PublicationRing::pop() {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  if (read == write_count()) return std::nullopt;
  PublicationSlot slot = std::move(slots_[read % slots_.size()]);
  read_.store(read + 1, std::memory_order_release);
  return slot;
}

std::shared_ptr<const NativeSourceModel> build_source_view_snapshot(const StatusModel& model,
                                                                    std::string_view source_id) {
  auto it = model.native_sources.find(std::string(source_id));
  if (it == model.native_sources.end()) return nullptr;
  return std::make_shared<const NativeSourceModel>(it->second);
}

AlarmSummary alarm_summary(const LocalSourceRuntime& runtime) {
  return AlarmSummary{.model_revision = runtime.model_revision,
                      .occurrences = list_source_occurrences(runtime.model, runtime.source_id)};
}

bool push_publication(LocalSourceRuntime& runtime, PublicationSlot slot) {
  if (runtime.backlog) return true;
  if (slot.events.empty()) {
    slot.events_empty = true;
  } else {
    if (runtime.event_batch_sequence == kPublicationMax) return true;
    ++runtime.event_batch_sequence;
  }
  slot.event_batch_sequence = runtime.event_batch_sequence;
  if (!runtime.source_identity) return true;
  slot.source_identity = *runtime.source_identity;
  const std::uint64_t batch = slot.event_batch_sequence;
  const std::uint64_t publication = slot.publication_sequence;
  if (runtime.ring && runtime.ring->try_push(slot)) {
    runtime.published_event_batch_sequence = batch;
    runtime.published_publication_sequence = publication;
    return false;
  }
  runtime.backlog = std::move(slot);
  return true;
}

bool update_native_source_view(LocalSourceRuntime& runtime, std::vector<Event> events) {
  if (events.empty()) return false;
  raise_model_revision(runtime);
  const std::optional<common::RawClockPair> clocks = common::read_raw_clock_pair(*runtime.clock);
  if (!clocks || clocks->uptime_ns == 0 || clocks->uptime_ns < runtime.last_publication_ns)
    return true;
  const std::uint64_t uptime = clocks->uptime_ns;
  if (std::ranges::any_of(events, [&](const Event& e) { return e.monotonic_ns > uptime; }))
    return true;
  runtime.last_publication_ns = uptime;
  std::shared_ptr<const NativeSourceModel> view =
      build_source_view_snapshot(runtime.model, runtime.source_id);
  if (!view) return true;
  if (runtime.publication_sequence == kPublicationMax) return true;
  ++runtime.publication_sequence;
  PublicationSlot slot{.view = std::move(view),
                       .source_id = runtime.source_id,
                       .events = std::move(events),
                       .publication_sequence = runtime.publication_sequence,
                       .published_uptime_ns = uptime};
  if (!runtime.stopping && !runtime.failed && runtime.model_revision_valid)
    slot.alarm_summary = alarm_summary(runtime);
  return push_publication(runtime, std::move(slot));
}

std::expected<void, std::string> restore_at_activation(LocalSourceRuntime& runtime,
                                                       const nlohmann::json& document) {
  if (runtime.pending_initial_events || runtime.failed || runtime.engine_attached ||
      runtime.stopping)
    return std::unexpected(std::string(kRestoreAfterActivation));
  const std::optional<common::RawClockPair> clocks = common::read_raw_clock_pair(*runtime.clock);
  if (!clocks) return std::unexpected(std::string(kRestoreClock));
  raise_model_revision(runtime);
  std::vector<Event> events = restore_alarms(runtime.model, document, clocks->uptime_ns);
  if (update_native_source_view(runtime, std::move(events))) {
    runtime.failed = true;
    return std::unexpected(std::string(kRestoreRefused));
  }
  return {};
}

std::expected<void, std::string> publish_initial_events(LocalSourceRuntime& runtime) {
  if (!runtime.prepared_identity || runtime.engine_attached || runtime.stopping || runtime.failed)
    return std::unexpected(std::string(kInitialWithoutIdentity));
  std::optional<std::vector<Event>> pending = std::exchange(runtime.pending_initial_events, {});
  if (!pending) return {};
  if (update_native_source_view(runtime, std::move(*pending))) {
    runtime.failed = true;
    return std::unexpected(std::string(kInitialRefused));
  }
  return {};
}

}  // namespace model
