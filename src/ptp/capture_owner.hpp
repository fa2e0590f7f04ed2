// The PTP capture owner: the one thread ("ptp-capture-owner") that observes PTP passively on the
// configured interface. It opens the four PTP multicast sockets, runs one session of the PTP
// capture engine, feeds it every datagram, and every 250 ms ticks the engine and publishes its
// snapshots as checked packet documents. It never sends and never changes a clock; it never
// restarts itself: its first failure ends the run. The session and its engine belong to the
// thread alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/stop_flag.hpp"
#include "config/ptp.hpp"
#include "ptp/capture_event.hpp"
#include "ptp/packet_observation.hpp"
#include "ptp/udp.hpp"

struct ptp_engine;

namespace ptp {

inline constexpr std::string_view kInvalidInterface = "Invalid interface";
inline constexpr std::string_view kInterfaceUnavailablePrefix =
    "PTP selected interface unavailable: ";
inline constexpr std::string_view kMulticastSetupPrefix = "PTP multicast UDP setup: ";
inline constexpr std::string_view kReceiveUnavailablePrefix = "PTP multicast receive unavailable: ";
inline constexpr std::string_view kInterfaceChanged =
    "PTP selected interface changed; restart required";
inline constexpr std::string_view kLayoutMismatch = "PTP private ABI layout mismatch";
inline constexpr std::string_view kIdentityExhausted = "PTP session identity exhausted";
inline constexpr std::string_view kScopeRejected = "PTP original scope binding rejected";
inline constexpr std::string_view kEngineInitFailed = "Native PTP SDK initialization failed";
inline constexpr std::string_view kClockUnavailable = "PTP observation clock unavailable";
inline constexpr std::string_view kClockOverflow = "PTP clock overflow";
inline constexpr std::string_view kReceiveExtentMismatch = "PTP receive extent mismatch";
inline constexpr std::string_view kIngressRejected =
    "PTP SDK rejected observation clock or ingress metadata";
inline constexpr std::string_view kClockRegressed = "PTP observation clock regressed";
inline constexpr std::string_view kSnapshotUnavailable = "PTP SDK snapshot unavailable";
inline constexpr std::string_view kInterfaceUnterminated = "PTP interface unterminated";
inline constexpr std::string_view kInterfaceInvalid = "PTP interface invalid";
inline constexpr std::string_view kPeerSlotBound = "PTP peer slot bound";
inline constexpr std::string_view kDomainRange = "PTP domain range";
inline constexpr std::string_view kTransportRange = "PTP transport range";
inline constexpr std::string_view kVlanRange = "PTP VLAN range";
inline constexpr std::string_view kTlvBound = "typed PTP TLV bound";
inline constexpr std::string_view kEvidenceRejected = "Native UDP PTP evidence contract rejected";

// The capture owner's failure texts are cut to this many bytes at a character boundary.
inline constexpr std::size_t kCaptureFailureLimit = 512;

struct EngineDeleter {
  void operator()(::ptp_engine* engine) const;
};

// One run of the capture owner: its scope, identifiers, engine and delivery counters.
struct EngineSession {
  ObservationScope scope;
  std::uint64_t context_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t observation_clock_id = 1;
  std::uint64_t observation_generation = 1;
  std::unique_ptr<::ptp_engine, EngineDeleter> engine;
  // Delivery counters, saturating.
  std::uint64_t last_sequence = 0;  // 0: none accepted yet
  std::uint64_t last_observation_ns = 0;
  std::uint64_t delivery_drops = 0;
  std::uint64_t received = 0;
  std::uint64_t rejected = 0;
};

using CapturePublisher = std::function<void(const CaptureEvent&)>;

// The next process-wide session identity (from 1, unique, never 0); nothing once exhausted.
std::optional<std::uint64_t> next_session_identity();

// The uptime clock in nanoseconds, checked.
std::expected<std::uint64_t, std::string> read_observation_clock();

// Compares the engine's layout values with this compiler's view of the same records.
bool engine_layout_matches();

// A new session on the interface: layout check, identity, scope check, engine creation.
std::expected<EngineSession, std::string> start_engine_session(
    const config::PacketObserverConfig& settings, std::uint32_t interface_index);

// Hands one received datagram to the engine.
std::expected<void, std::string> feed_datagram(EngineSession& session,
                                               std::span<const std::uint8_t> buffer,
                                               std::size_t received, const PtpDatagram& datagram);

// The engine's snapshot of the slot (-1: global) as a checked and accepted packet document.
std::expected<PtpPacketObservation, std::string> read_snapshot(EngineSession& session,
                                                               std::int32_t slot);

// The continuity check of a document against its session; counts it received or rejected.
bool accept_snapshot(EngineSession& session, const PtpPacketObservation& document,
                     bool passed_rules);

// Ticks the engine at the observation clock and publishes the global document, then one per
// peer slot. Documents published before a failure stay published.
std::expected<void, std::string> publish_snapshots(EngineSession& session,
                                                   const CapturePublisher& publish);

// The thread body. Returns at once (publishing nothing) when the observer is not enabled.
void run_capture_owner(const config::PacketObserverConfig& settings,
                       const CapturePublisher& publish, const common::StopFlag& stop);

}  // namespace ptp
