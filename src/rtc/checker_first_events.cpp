// The checker first-events line. Numbers are formatted into small stack buffers and appended
// piece by piece; the first piece that does not fit fails the whole document, so a partial
// document is never printed.
#include "rtc/checker_first_events.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/stderr_log.hpp"

namespace rtc {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool put_u64(common::BoundedJsonBuffer& b, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return b.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// ,"key":
bool put_key(common::BoundedJsonBuffer& b, std::string_view key, bool first) {
  return (first || b.append(",")) && write_json_string(b, key) && b.append(":");
}

bool put_u64_member(common::BoundedJsonBuffer& b, std::string_view key, std::uint64_t value,
                    bool first = false) {
  return put_key(b, key, first) && put_u64(b, value);
}

bool put_optional_member(common::BoundedJsonBuffer& b, std::string_view key,
                         const std::optional<std::uint64_t>& value) {
  return put_key(b, key, false) && (value ? put_u64(b, *value) : b.append("null"));
}

bool put_bool_member(common::BoundedJsonBuffer& b, std::string_view key, bool value) {
  return put_key(b, key, false) && b.append(value ? "true" : "false");
}

bool put_word_or_null(common::BoundedJsonBuffer& b, std::string_view key,
                      std::optional<std::string_view> word) {
  return put_key(b, key, false) && (word ? write_json_string(b, *word) : b.append("null"));
}

bool put_remote(common::BoundedJsonBuffer& b, const CheckerRemote& r) {
  return b.append("{") && put_u64_member(b, "runtime", r.runtime, true) &&
         put_u64_member(b, "registration_sequence", r.registration_sequence) &&
         put_u64_member(b, "aggregate_revision", r.aggregate_revision) &&
         put_u64_member(b, "settings_revision", r.settings_revision) &&
         put_u64_member(b, "checker_epoch", r.checker_epoch) &&
         put_u64_member(b, "headers", r.headers) &&
         put_u64_member(b, "header_limit", r.header_limit) &&
         put_u64_member(b, "stamps", r.stamps) && put_u64_member(b, "stamp_limit", r.stamp_limit) &&
         end_object(b);
}

bool put_gate(common::BoundedJsonBuffer& b, const CheckerGate& g) {
  return b.append("{") && put_u64_member(b, "next_ordinal", g.next_ordinal, true) &&
         put_u64_member(b, "completed_ordinal", g.completed_ordinal) &&
         put_u64_member(b, "last_data_ordinal", g.last_data_ordinal) &&
         put_bool_member(b, "control_pending", g.control_pending) &&
         put_optional_member(b, "control_inflight", g.control_inflight) &&
         put_optional_member(b, "refused_ordinal", g.refused_ordinal) &&
         put_bool_member(b, "recovering", g.recovering) && put_bool_member(b, "ready", g.ready) &&
         put_optional_member(b, "gap_first_packet", g.gap_first_packet) &&
         put_optional_member(b, "gap_last_packet", g.gap_last_packet) &&
         put_optional_member(b, "gap_inflight", g.gap_inflight) && end_object(b);
}

bool put_credit(common::BoundedJsonBuffer& b, const CheckerInputCredit& c) {
  return b.append("{") && put_u64_member(b, "head", c.head, true) &&
         put_u64_member(b, "tail", c.tail) && put_u64_member(b, "capacity", c.capacity) &&
         put_u64_member(b, "free", c.free) && put_u64_member(b, "requested", c.requested) &&
         end_object(b);
}

template <class T, class Writer>
bool put_object_or_null(common::BoundedJsonBuffer& b, std::string_view key,
                        const std::optional<T>& value, Writer write) {
  return put_key(b, key, false) && (value ? write(b, *value) : b.append("null"));
}

std::optional<std::string_view> word_at(std::span<const std::string_view> words,
                                        std::optional<std::size_t> index) {
  if (!index || *index >= words.size()) return std::nullopt;
  return words[*index];
}

bool put_event(common::BoundedJsonBuffer& b, const CheckerFirstEvent& e) {
  const std::string_view reason = e.reason < kFirstEventReasons.size()
                                      ? kFirstEventReasons[e.reason]
                                      : "other_owner_invalidation";
  const std::optional<std::size_t> failure =
      e.worker_failure ? std::optional<std::size_t>(*e.worker_failure) : std::nullopt;
  const std::optional<std::size_t> data_error =
      e.data_return_error
          ? std::optional<std::size_t>(static_cast<std::size_t>(*e.data_return_error))
          : std::nullopt;
  const std::optional<std::uint64_t> authority =
      e.authority ? std::optional<std::uint64_t>(*e.authority) : std::nullopt;
  return b.append("{") && put_key(b, "reason", true) && write_json_string(b, reason) &&
         put_optional_member(b, "owner_monotonic_ns", e.owner_monotonic_ns) &&
         put_optional_member(b, "owner_boottime_ns", e.owner_boottime_ns) &&
         put_u64_member(b, "source_revision", e.source_revision) &&
         put_u64_member(b, "settings_revision", e.settings_revision) &&
         put_optional_member(b, "registration_sequence", e.registration_sequence) &&
         put_bool_member(b, "invalidated_before", e.invalidated_before) &&
         put_bool_member(b, "publication_unavailable_before", e.publication_unavailable_before) &&
         put_u64_member(b, "pending_observations", e.pending_observations) &&
         put_optional_member(b, "observation_observed_ns", e.observation_observed_ns) &&
         put_optional_member(b, "latest_packet_sequence", e.latest_packet_sequence) &&
         put_optional_member(b, "latest_stream_generation", e.latest_stream_generation) &&
         put_optional_member(b, "latest_sample_end", e.latest_sample_end) &&
         put_optional_member(b, "packet_sequence", e.packet_sequence) &&
         put_optional_member(b, "packet_sample_position", e.packet_sample_position) &&
         put_optional_member(b, "packet_stream_generation", e.packet_stream_generation) &&
         put_optional_member(b, "packet_ingress_ns", e.packet_ingress_ns) &&
         put_optional_member(b, "reply_ordinal", e.reply_ordinal) &&
         put_optional_member(b, "stamp_epoch", e.stamp_epoch) &&
         put_optional_member(b, "stamp_ingress_ns", e.stamp_ingress_ns) &&
         put_optional_member(b, "authority", authority) &&
         put_object_or_null(b, "remote", e.remote, put_remote) &&
         put_object_or_null(b, "gate", e.gate, put_gate) &&
         put_object_or_null(b, "input_credit", e.input_credit, put_credit) &&
         put_word_or_null(b, "worker_failure", word_at(kCheckerWorkerFailures, failure)) &&
         put_word_or_null(b, "data_return_error", word_at(kDataReturnErrors, data_error)) &&
         end_object(b);
}

bool put_armed(common::BoundedJsonBuffer& b, const CheckerArmedPoint& a) {
  return b.append("{") && put_u64_member(b, "owner_monotonic_ns", a.owner_monotonic_ns, true) &&
         put_u64_member(b, "owner_boottime_ns", a.owner_boottime_ns) &&
         put_u64_member(b, "packet_sequence", a.packet_sequence) &&
         put_u64_member(b, "stream_generation", a.stream_generation) && end_object(b);
}

const CheckerFirstEvent* event_or_null(const std::optional<CheckerFirstEvent>& event) {
  return event ? &*event : nullptr;
}

}  // namespace

bool checker_first_events_enabled() {
  const char* value = std::getenv(kCheckerFirstEventsSwitch.data());
  return value != nullptr && std::strcmp(value, "1") == 0;
}

CheckerGate checker_gate(const CheckerClient& c) {
  CheckerGate gate;
  gate.next_ordinal = c.next_ordinal;
  gate.completed_ordinal = c.completed_ordinal;
  gate.last_data_ordinal = c.last_data_ordinal;
  gate.control_pending = c.pending_control.has_value();
  if (c.control_in_flight) gate.control_inflight = c.control_ordinal;
  if (c.refused) gate.refused_ordinal = c.refused_ordinal;
  gate.recovering = c.recovering;
  gate.ready = c.ready;
  if (c.gap_pending) {
    gate.gap_first_packet = c.pending_gap.first_packet;
    gate.gap_last_packet = c.pending_gap.last_packet;
  }
  if (c.gap_in_flight) gate.gap_inflight = c.gap_ordinal;
  return gate;
}

bool write_json_string(common::BoundedJsonBuffer& b, std::string_view text) {
  if (!b.append("\"")) return false;
  std::size_t run = 0;  // bytes copied unchanged, appended in one piece
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view escape;
    char unicode[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c < 0x20) escape = std::string_view(unicode, sizeof unicode);
        break;
    }
    if (escape.empty()) {
      ++run;
      continue;
    }
    if (!b.append(text.substr(i - run, run)) || !b.append(escape)) return false;
    run = 0;
  }
  return b.append(text.substr(text.size() - run, run)) && b.append("\"");
}

bool end_object(common::BoundedJsonBuffer& b) {
  return b.append("}");
}

bool write_first_event(common::BoundedJsonBuffer& b, std::string_view key,
                       const CheckerFirstEvent* event, bool first) {
  return put_key(b, key, first) && (event ? put_event(b, *event) : b.append("null"));
}

bool write_first_events_document(common::BoundedJsonBuffer& b, std::string_view source_id,
                                 std::string_view engine_run, const CheckerFirstEvents& events) {
  return b.append("{") && put_key(b, "source_id", true) && write_json_string(b, source_id) &&
         put_key(b, "engine_run", false) && write_json_string(b, engine_run) &&
         put_key(b, "checker_first_events", false) && b.append("{") && put_key(b, "armed", true) &&
         (events.armed ? put_armed(b, *events.armed) : b.append("null")) &&
         write_first_event(b, "first_invalidation", event_or_null(events.first_invalidation)) &&
         write_first_event(b, "first_publication_expiry",
                           event_or_null(events.first_publication_expiry)) &&
         write_first_event(b, "first_data_refusal", event_or_null(events.first_data_refusal)) &&
         write_first_event(b, "first_stale_result", event_or_null(events.first_stale_result)) &&
         end_object(b) && end_object(b);
}

void write_first_events_line(int fd, std::string_view source_id, std::string_view engine_run,
                             const CheckerFirstEvents& events) {
  common::BoundedJsonBuffer document;
  if (!write_first_events_document(document, source_id, engine_run, events)) {
    (void)common::write_diagnostic_line(fd, kCheckerFirstEventsFailed);
    return;
  }
  // The whole line, newline included, so that it goes out in one write without allocating.
  char line[kCheckerFirstEventsPrefix.size() + common::BoundedJsonBuffer::kCapacity + 1];
  const std::string_view text = document.view();
  std::memcpy(line, kCheckerFirstEventsPrefix.data(), kCheckerFirstEventsPrefix.size());
  std::memcpy(line + kCheckerFirstEventsPrefix.size(), text.data(), text.size());
  const std::size_t size = kCheckerFirstEventsPrefix.size() + text.size();
  line[size] = '\n';
  (void)common::write_diagnostic_line(fd, std::string_view(line, size + 1));
}

void print_first_events(std::string_view source_id, std::string_view engine_run,
                        const CheckerFirstEvents& events) {
  write_first_events_line(STDERR_FILENO, source_id, engine_run, events);
}

}  // namespace rtc
