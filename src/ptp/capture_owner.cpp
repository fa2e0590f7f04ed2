// The capture owner's run. The engine's records cross from C into this file only: the layout
// check compares both compilers' views of them before an engine is made, and every snapshot is
// turned into a packet document and checked with the document rules before it leaves the
// thread.
#include "ptp/capture_owner.hpp"

#include <net/if.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "common/counters.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "ptp/capture_observer.hpp"
#include "ptp_engine.h"

namespace ptp {
namespace {

constexpr auto kSnapshotPeriod = std::chrono::milliseconds(250);
constexpr auto kIdlePause = std::chrono::milliseconds(5);
constexpr int kReceivesPerRound = 16;
constexpr std::size_t kReceiveBufferBytes = 65535;

std::atomic<std::uint64_t> g_session_identity{1};

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  return common::hex_encode_lower(std::span<const std::uint8_t>(bytes, n));
}

std::uint64_t saturating_inc(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

ObservationCondition condition_of(const ptp_finding& f) {
  ObservationCondition c;
  c.rule = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.rule, 255));
  c.basis = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.basis, 255));
  c.profile = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.profile, 255));
  c.status = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.status, 255));
  c.reason = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.reason, 255));
  c.evidence_flags = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.evidence_flags, 255));
  c.value_kind = static_cast<std::uint8_t>(std::min<std::uint32_t>(f.value_kind, 255));
  c.alarm_active = f.alarm_active != 0;
  c.observed = f.observed;
  c.expected_min = f.expected_min;
  c.expected_max = f.expected_max;
  c.window_start_ns = f.window_start_ns;
  c.window_end_ns = f.window_end_ns;
  return c;
}

std::expected<PacketFact, std::string> fact_of(const ptp_message_facts& m) {
  if (m.tlv_count > PTP_ENGINE_MAX_TLVS) return std::unexpected(std::string(kTlvBound));
  PacketFact f;
  f.observation_ns = m.observation_ns;
  f.message_type = m.message_type;
  f.version = m.version;
  f.minor_version = m.minor_version;
  f.domain = m.domain;
  f.transport_specific = m.transport_specific;
  f.message_length = m.message_length;
  f.flags = m.flags;
  f.sequence_id = m.sequence_id;
  f.log_message_interval = m.log_message_interval;
  f.control_field = m.control_field;
  f.source_port_identity = hex_of(m.port_identity, sizeof m.port_identity);
  f.correction_scaled_ns = m.correction;
  f.origin_seconds = m.origin_seconds;
  f.origin_nanoseconds = m.origin_nanoseconds;
  if (m.message_type == PTP_MESSAGE_ANNOUNCE) {
    AnnounceFacts a;
    a.current_utc_offset = m.current_utc_offset;
    a.grandmaster_priority1 = m.gm_priority1;
    a.grandmaster_clock_class = m.gm_clock_class;
    a.grandmaster_clock_accuracy = m.gm_clock_accuracy;
    a.grandmaster_priority2 = m.gm_priority2;
    a.grandmaster_offset_scaled_log_variance = m.gm_offset_scaled_log_variance;
    a.grandmaster_identity = hex_of(m.gm_identity, sizeof m.gm_identity);
    a.steps_removed = m.steps_removed;
    a.time_source = m.time_source;
    f.announce = std::move(a);
  }
  f.sequence_status = m.sequence_status;
  f.pairing_status = m.pairing_status;
  for (std::uint8_t i = 0; i < m.tlv_count; ++i) f.tlvs.push_back({m.tlv_type[i], m.tlv_length[i]});
  return f;
}

PacketStream stream_of(const ptp_stream& s, const ptp_finding& silence,
                       const ptp_finding& cadence) {
  PacketStream out;
  out.packets = s.packets;
  out.unique_packets = s.unique_packets;
  out.duplicates = s.duplicates;
  out.late_packets = s.late_packets;
  out.ambiguous_sequences = s.ambiguous_sequences;
  out.observed_sequence_gaps = s.observed_sequence_gaps;
  out.late_gap_fills = s.late_gap_fills;
  out.interarrival_count = s.interarrival_count;
  out.interarrival_min_ns = s.interarrival_min_ns;
  out.interarrival_max_ns = s.interarrival_max_ns;
  out.interarrival_sum_ns = s.interarrival_sum_ns;
  out.mean_available = s.interarrival_count != 0;
  out.interarrival_mean_ns =
      s.interarrival_count != 0 ? s.interarrival_sum_ns / s.interarrival_count : 0;
  out.pending_interarrival_count = s.pending_interarrival_count;
  out.clock_chain_breaks = s.clock_chain_breaks;
  out.first_observation_ns = s.first_observation_ns;
  out.last_observation_ns = s.last_observation_ns;
  out.observed = s.observed != 0;
  out.silence = condition_of(silence);
  out.cadence = condition_of(cadence);
  return out;
}

// The engine snapshot as a packet document of the session's scope (schema and transport of the
// multicast UDP capture).
std::expected<PtpPacketObservation, std::string> document_of(const ptp_snapshot& s,
                                                             const ObservationScope& scope) {
  const char* name_end =
      static_cast<const char*>(std::memchr(s.interface_name, '\0', sizeof s.interface_name));
  if (name_end == nullptr) return std::unexpected(std::string(kInterfaceUnterminated));
  const std::string_view name(s.interface_name,
                              static_cast<std::size_t>(name_end - s.interface_name));
  if (!common::is_utf8(name)) return std::unexpected(std::string(kInterfaceInvalid));
  if (s.slot >= 32) return std::unexpected(std::string(kPeerSlotBound));
  if (s.vlan > 65535) return std::unexpected(std::string(kVlanRange));

  PtpPacketObservation d;
  d.schema = std::string(kPacketSchemaV2);
  d.context_id = s.context_id;
  d.session_id = s.session_id;
  d.observation_clock_id = s.observation_clock_id;
  d.observation_generation = s.observation_generation;
  d.observation_ns = s.last_observation_ns;
  d.sequence = s.sequence;
  d.scope = scope;
  d.scope.transport = std::string(kTransportMulticastUdp);
  d.scope.ifindex = s.interface_index;
  d.scope.interface_name = std::string(name);
  d.scope.vlan_id = s.vlan == 65535
                        ? std::nullopt
                        : std::optional<std::uint16_t>(static_cast<std::uint16_t>(s.vlan));
  d.coverage.closed = s.closed != 0;
  d.coverage.interval_start_ns = s.tick.interval_start_ns;
  d.coverage.interval_end_ns = s.tick.interval_end_ns;
  d.coverage.activity = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.tick.activity, 255));
  d.coverage.selected_filter_complete = s.tick.selected_filter_complete != 0;
  d.coverage.drop_count_known = s.tick.drop_count_known != 0;
  d.coverage.capture_drops = s.tick.capture_drops;
  d.coverage.capture_truncations = s.tick.capture_truncations;
  d.coverage.adapter_queue_losses = s.tick.adapter_queue_losses;
  d.coverage.complete = s.coverage_complete != 0;
  if (s.slot >= 0) d.peer_slot = static_cast<std::uint32_t>(s.slot);
  d.peer_count = s.peer_count;
  d.sdk_counters_saturated = s.counters_saturated != 0;
  std::copy(std::begin(s.parse_counts), std::end(s.parse_counts), d.parse_counts.begin());
  std::copy(std::begin(s.message_counts), std::end(s.message_counts), d.message_counts.begin());
  d.peer_capacity_rejections = s.peer_capacity_rejections;
  d.pair_capacity_rejections = s.pair_capacity_rejections;
  d.pair_uncertainty_overflows = s.pair_uncertainty_overflows;
  d.pair_uncertainty_records = s.pair_uncertainty_records;
  d.event_drops = s.event_drops;
  d.capture_drops = s.capture_drops;
  d.capture_truncations = s.capture_truncations;
  d.adapter_queue_losses = s.adapter_queue_losses;
  d.unknown_coverage_intervals = s.unknown_coverage_intervals;
  d.pending_pairs = s.pending_pairs;
  d.wire_mapping = condition_of(s.wire_mapping);
  if (s.slot < 0) return d;

  PacketPeer p;
  p.domain = s.key.domain;
  p.transport_specific = s.key.transport_specific;
  p.source_port_identity = hex_of(s.key.port_identity, sizeof s.key.port_identity);
  p.direction = s.key.direction;
  p.family = s.key.family;
  p.destination_kind = s.key.destination_kind;
  p.destination_address = hex_of(s.key.destination, 4);
  for (int i = 0; i < PTP_ENGINE_STREAMS; ++i) {
    p.streams[i] = stream_of(s.streams[i], s.silence[i], s.cadence[i]);
    if (s.has_last_message[i]) {
      auto fact = fact_of(s.last_message[i]);
      if (!fact) return std::unexpected(std::move(fact.error()));
      p.streams[i].last_accepted_packet = std::move(*fact);
    }
  }
  p.one_step_syncs = s.one_step_syncs;
  p.matched_pairs = s.matched_pairs;
  p.unknown_pairs = s.unknown_pairs;
  p.expired_pairs = s.expired_pairs;
  p.conflicting_pairs = s.conflicting_pairs;
  p.grandmaster_changes = s.grandmaster_changes;
  if (s.has_grandmaster)
    p.grandmaster_identity = hex_of(s.grandmaster_identity, sizeof s.grandmaster_identity);
  p.pairing = condition_of(s.pairing);
  d.peer = std::move(p);
  return d;
}

// The interface index of a name, or the failure text of the step.
std::expected<std::uint32_t, std::string> resolve_interface(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string(kInvalidInterface));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    const int err = errno;
    return std::unexpected(std::string(kInterfaceUnavailablePrefix) + std::strerror(err));
  }
  return static_cast<std::uint32_t>(index);
}

std::string cut_failure(std::string_view text) {
  return std::string(common::cut_at_char_boundary(text, kCaptureFailureLimit));
}

}  // namespace

void EngineDeleter::operator()(::ptp_engine* engine) const {
  ptp_engine_destroy(engine);
}

std::optional<std::uint64_t> next_session_identity() {
  std::uint64_t current = g_session_identity.load(std::memory_order_relaxed);
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    if (g_session_identity.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
      return current;
  }
}

std::expected<std::uint64_t, std::string> read_observation_clock() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0 ||
      ts.tv_nsec > 999'999'999)
    return std::unexpected(std::string(kClockUnavailable));
  std::int64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000},
                             &total) ||
      __builtin_add_overflow(total, static_cast<std::int64_t>(ts.tv_nsec), &total) || total == 0)
    return std::unexpected(std::string(kClockOverflow));
  return static_cast<std::uint64_t>(total);
}

bool engine_layout_matches() {
  static constexpr std::int64_t kOwnLayout[] = {
#define PTP_OWNER_LAYOUT_VALUE(v) static_cast<std::int64_t>(v),
      PTP_ENGINE_LAYOUT_LIST(PTP_OWNER_LAYOUT_VALUE)
#undef PTP_OWNER_LAYOUT_VALUE
  };
  constexpr std::size_t kOwnCount = sizeof kOwnLayout / sizeof kOwnLayout[0];
  static_assert(kOwnCount <= PTP_ENGINE_LAYOUT_VALUES);
  for (std::uint32_t i = 0; i < PTP_ENGINE_LAYOUT_VALUES; ++i) {
    const std::int64_t expected = i < kOwnCount ? kOwnLayout[i] : 0;
    if (ptp_engine_layout(i) != expected) return false;
  }
  return ptp_engine_layout(PTP_ENGINE_LAYOUT_VALUES) == -1;
}

std::expected<EngineSession, std::string> start_engine_session(
    const config::PacketObserverConfig& settings, std::uint32_t interface_index) {
  if (!engine_layout_matches()) return std::unexpected(std::string(kLayoutMismatch));
  const auto identity = next_session_identity();
  if (!identity) return std::unexpected(std::string(kIdentityExhausted));

  EngineSession session;
  session.scope.transport = std::string(kTransportMulticastUdp);
  session.scope.interface_name = settings.interface;
  session.scope.ifindex = interface_index;
  session.context_id = *identity;
  session.session_id = *identity;
  if (*identity == 0 || !check_capture_scope(session.scope))
    return std::unexpected(std::string(kScopeRejected));

  ptp_engine_config config;
  const std::uint32_t profile =
      settings.profile == config::PacketObserverProfile::St2059_2_2021 ? 1 : 0;
  ptp_engine_default_config(&config, session.context_id, session.session_id, profile,
                            interface_index, settings.interface.c_str());
  const auto now = read_observation_clock();
  if (!now) return std::unexpected(now.error());
  session.engine.reset(ptp_engine_create(&config, *now));
  if (!session.engine) return std::unexpected(std::string(kEngineInitFailed));
  return session;
}

std::expected<void, std::string> feed_datagram(EngineSession& session,
                                               std::span<const std::uint8_t> buffer,
                                               std::size_t received, const PtpDatagram& datagram) {
  if (received != datagram.length || received > buffer.size())
    return std::unexpected(std::string(kReceiveExtentMismatch));
  const std::int32_t rc = ptp_engine_ingest(
      session.engine.get(), buffer.data(), received, datagram.source, datagram.destination,
      datagram.source_port, datagram.destination_port, datagram.observed_ns, nullptr);
  if (rc != PTP_ENGINE_OK) return std::unexpected(std::string(kIngressRejected));
  return {};
}

bool accept_snapshot(EngineSession& session, const PtpPacketObservation& d, bool passed_rules) {
  const bool same_session =
      d.context_id == session.context_id && d.session_id == session.session_id &&
      d.observation_clock_id == session.observation_clock_id &&
      d.observation_generation == session.observation_generation &&
      d.scope.ifindex == session.scope.ifindex &&
      d.scope.interface_name == session.scope.interface_name &&
      d.scope.network_namespace_id == session.scope.network_namespace_id &&
      d.scope.interface_generation == session.scope.interface_generation &&
      d.scope.transport == session.scope.transport && d.scope.vlan_id == session.scope.vlan_id;
  const bool in_order =
      d.sequence > session.last_sequence && d.observation_ns >= session.last_observation_ns;
  if (!passed_rules || !same_session || !in_order) {
    session.rejected = saturating_inc(session.rejected);
    return false;
  }
  if (session.last_sequence != 0)
    session.delivery_drops =
        common::saturating_add(session.delivery_drops, d.sequence - session.last_sequence - 1);
  session.last_sequence = d.sequence;
  session.last_observation_ns = d.observation_ns;
  session.received = saturating_inc(session.received);
  return true;
}

std::expected<PtpPacketObservation, std::string> read_snapshot(EngineSession& session,
                                                               std::int32_t slot) {
  ptp_snapshot raw;
  if (ptp_engine_snapshot(session.engine.get(), slot, &raw) != PTP_ENGINE_OK)
    return std::unexpected(std::string(kSnapshotUnavailable));
  auto document = document_of(raw, session.scope);
  if (!document) return document;
  const bool passed = check_packet_document(*document);
  if (!accept_snapshot(session, *document, passed))
    return std::unexpected(std::string(kEvidenceRejected));
  return document;
}

std::expected<void, std::string> publish_snapshots(EngineSession& session,
                                                   const CapturePublisher& publish) {
  const auto now = read_observation_clock();
  if (!now) return std::unexpected(now.error());
  if (ptp_engine_tick(session.engine.get(), *now) != PTP_ENGINE_OK)
    return std::unexpected(std::string(kClockRegressed));
  auto global = read_snapshot(session, -1);
  if (!global) return std::unexpected(std::move(global.error()));
  const std::uint32_t peers = global->peer_count;
  auto publish_document = [&](PtpPacketObservation document) {
    TelemetrySnapshot snapshot;
    snapshot.channel = document.peer_slot;
    snapshot.channel_bound = peers;
    snapshot.counters = {session.received, session.rejected, session.delivery_drops};
    snapshot.document = std::make_shared<const PtpPacketObservation>(std::move(document));
    publish(CaptureEvent{std::move(snapshot)});
  };
  publish_document(std::move(*global));
  for (std::uint32_t slot = 0; slot < peers; ++slot) {
    auto peer = read_snapshot(session, static_cast<std::int32_t>(slot));
    if (!peer) return std::unexpected(std::move(peer.error()));
    publish_document(std::move(*peer));
  }
  return {};
}

void run_capture_owner(const config::PacketObserverConfig& settings,
                       const CapturePublisher& publish, const common::StopFlag& stop) {
  if (!settings.enabled) return;
  publish(CaptureEvent{OwnerStarting{}});
  auto fail = [&](std::string_view text) {
    publish(CaptureEvent{CaptureFailure{cut_failure(text)}});
  };
  if (auto valid = validate_packet_observer(settings); !valid) return fail(valid.error());
  const auto index = resolve_interface(settings.interface);
  if (!index) return fail(index.error());

  std::optional<EngineSession> session;
  std::vector<std::uint8_t> buffer;
  std::string failure;
  {
    auto sockets = open_ptp_sockets(*index);
    if (!sockets) return fail(std::string(kMulticastSetupPrefix) + sockets.error().message());
    if (settings.interface.find('\0') != std::string::npos) return fail(kInvalidInterface);
    auto started = start_engine_session(settings, *index);
    if (!started) return fail(started.error());
    session.emplace(std::move(*started));
    publish(CaptureEvent{CaptureScopeReady{}});
    if (auto first = publish_snapshots(*session, publish); !first) return fail(first.error());

    buffer.assign(kReceiveBufferBytes, 0);
    auto timer = std::chrono::steady_clock::now();
    while (failure.empty()) {
      if (stop.is_set()) break;
      for (int i = 0; i < kReceivesPerRound; ++i) {
        auto received = receive_ptp_datagram(*sockets, buffer);
        if (!received) {
          failure = std::string(kReceiveUnavailablePrefix) + received.error().message();
          break;
        }
        if (!*received) break;
        if (auto fed = feed_datagram(*session, buffer, (*received)->length, **received); !fed) {
          failure = fed.error();
          break;
        }
      }
      if (!failure.empty()) break;
      if (std::chrono::steady_clock::now() - timer >= kSnapshotPeriod) {
        const unsigned now_index = ::if_nametoindex(settings.interface.c_str());
        if (now_index != *index) {
          failure = std::string(kInterfaceChanged);
          break;
        }
        if (auto published = publish_snapshots(*session, publish); !published) {
          failure = published.error();
          break;
        }
        timer = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(kIdlePause);
    }
    // The engine, the sockets and the buffer go before the last event.
    session.reset();
  }
  buffer = {};
  if (!failure.empty()) return fail(failure);
  publish(CaptureEvent{OwnerStopped{}});
}

}  // namespace ptp
