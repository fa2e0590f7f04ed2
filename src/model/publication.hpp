// The publication of a local source runtime: a capture-runtime thread that owns a status model
// of its own hands the events of restore, of the initial configuration and of every later step,
// with a snapshot of its source record and the keys of its raised alarms, to its consumer
// through a bounded single-producer single-consumer ring. A refused publication is never
// silent: the runtime fails (restore, initial events) or keeps the slot as a backlog and
// refuses every later one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "model/occurrences.hpp"
#include "model/status.hpp"

namespace model {

struct AlarmSummary {
  std::uint64_t model_revision = 0;
  std::vector<OccurrenceKey> occurrences;  // of the source's raised alarms, walk order
};

struct PublicationSlot {
  std::shared_ptr<const NativeSourceModel> view;  // the source record as published
  std::string source_id;
  std::string source_identity;
  std::vector<Event> events;
  std::uint64_t event_batch_sequence = 0;
  std::uint64_t publication_sequence = 0;
  std::uint64_t published_uptime_ns = 0;
  bool events_empty = false;
  std::optional<AlarmSummary> alarm_summary;
};

// Slots between the runtime's thread (producer) and its consumer. The producer writes a slot,
// then stores the write count; the consumer reads the write count (acquire), takes the slot,
// then stores the read count (release).
class PublicationRing {
 public:
  explicit PublicationRing(std::size_t capacity);

  std::size_t capacity() const { return slots_.size(); }
  bool open() const { return open_.load(std::memory_order_acquire); }
  void close() { open_.store(false, std::memory_order_release); }
  std::uint64_t write_count() const { return write_.load(std::memory_order_acquire); }
  std::uint64_t read_count() const { return read_.load(std::memory_order_acquire); }

  // Producer: writes the slot when the ring is open, its write count below the maximum and
  // fewer than capacity slots unread; false otherwise.
  bool try_push(PublicationSlot& slot);
  // Consumer: the oldest unread slot, or none.
  std::optional<PublicationSlot> pop();

 private:
  std::vector<PublicationSlot> slots_;
  std::atomic<std::uint64_t> write_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> open_{true};
};

// The capture runtime's record of one local source runtime, as far as publication uses it.
struct LocalSourceRuntime {
  StatusModel model;
  std::string source_id;
  std::optional<std::string> source_identity;
  bool failed = false;
  bool stopping = false;
  bool engine_attached = false;
  bool prepared_identity = false;
  std::optional<std::vector<Event>> pending_initial_events;
  std::uint64_t last_publication_ns = 0;
  std::uint64_t publication_sequence = 0;
  bool model_revision_valid = true;
  std::uint64_t model_revision = 0;
  std::uint64_t event_batch_sequence = 0;
  std::optional<PublicationSlot> backlog;
  std::uint64_t published_event_batch_sequence = 0;
  std::uint64_t published_publication_sequence = 0;
  std::shared_ptr<PublicationRing> ring;
  common::ClockSource* clock = &common::system_clock_source();
};

// The source record as published: a copy of the model's entry, none when it has none.
std::shared_ptr<const NativeSourceModel> build_source_view_snapshot(const StatusModel& model,
                                                                    std::string_view source_id);

// Restores the alarms of the persisted document into the runtime's model and publishes the
// events; "restore after activation", "restore clock" or "restore event refusal".
std::expected<void, std::string> restore_at_activation(LocalSourceRuntime& runtime,
                                                       const nlohmann::json& document);

// Publishes the pending initial events (cleared in any case); "initial events require genuine
// prepared identity before activation" or "initial configuration events refused; no replay".
std::expected<void, std::string> publish_initial_events(LocalSourceRuntime& runtime);

// Publishes a batch of events with the source's record; true when refused (the events are then
// dropped), false when published or when there was nothing to publish.
bool update_native_source_view(LocalSourceRuntime& runtime, std::vector<Event> events);

// The alarm summary of a slot.
AlarmSummary alarm_summary(const LocalSourceRuntime& runtime);

// The ring step; true when refused.
bool push_publication(LocalSourceRuntime& runtime, PublicationSlot slot);

}  // namespace model
