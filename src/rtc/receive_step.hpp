// The socket owner's receive step: one round over its installed native sources in round-robin
// order. Each visit checks the source's capture authority, reads at most one datagram from each
// of its sockets into a pool slot (only while the recorder has room), hands accepted datagrams to
// the native engine, services the engine and the meters; a round without progress waits on the
// sockets for at most 1 ms. Only the owner thread runs it; the packet path allocates nothing and
// takes no lock. Also the owner's activation, which installs the grants the step requires.
#pragma once

#include <poll.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "rtc/native_source.hpp"
#include "rtc/owner_timing.hpp"
#include "rtc/packet_pool.hpp"

namespace rtc {

// The native engine's minimum packet buffer: the room a receive asks of the recorder.
inline constexpr std::size_t kReceiveRoomBytes = NATIVE_MIN_PACKET_BUFFER_BYTES;
inline constexpr std::uint64_t kMeterServiceIntervalNs = 20'000'000;

// One activation grant, sent by the control thread for source i.
struct ActivationGrant {
  std::string source_key;       // the source identifier
  std::string second_identity;  // the engine instance token
  std::uint64_t grant_word = 0;
};

// The software analysis model's intake of a source's native meters (it never refuses).
using SoftwareMeterIntake = std::function<void(CallbackOwner&)>;

// The socket owner as the receive step sees it.
struct ReceiveOwner {
  bool activated = false;
  bool startup_incomplete = false;
  std::optional<std::vector<ActivationGrant>> grants;
  bool has_source_column = false;
  std::vector<OwnerSourceState*> sources;
  std::size_t cursor = 0;
  bool receive_hold = false;
  PacketPool pool;
  std::vector<pollfd> poll_set;  // reserved for every socket when the sources are installed
  // Moves queued source publications into the owner's event ring; the count moved or an error.
  std::function<std::expected<std::size_t, std::string>()> forward_publications;
  // Feeds a source's meters; an error text ends the step as "source alarm service".
  std::function<bool(OwnerSourceState&)> meter_service;
  // The status model's software analysis intake of a source's native meters; absent: none.
  SoftwareMeterIntake software_meter;
  common::ClockSource* clock = &common::system_clock_source();
};

// Installs the sources (reserving the poll set for all their sockets) before activation.
void install_sources(ReceiveOwner& owner, std::vector<OwnerSourceState*> sources);

// One step: true when the owner has a source column (it did work or waited up to 1 ms), or
// when a publication was forwarded; an error text ends the owner.
std::expected<bool, std::string> receive_step(ReceiveOwner& owner);

// Installs the grants and activates the owner; the refusal's text otherwise.
std::expected<void, std::string> activate_owner(ReceiveOwner& owner,
                                                std::vector<ActivationGrant> grants);

// The engine packet intake of a lease: refused (the lease released first) while the source is
// quiescing or retired; the engine's errno otherwise.
std::expected<void, std::string> deliver_packet(OwnerSourceState& source, PacketLease lease,
                                                std::uint32_t leg, VisitTiming* timing = nullptr);

// The engine's tick of a source; its errno as an OS error.
std::expected<void, std::string> engine_tick(NativeEngine* handle, VisitTiming* timing = nullptr);

// The engine's drain of a source: done, or its errno as an OS error (EAGAIN while blocks are
// still pending, ECANCELED once the source is faulted or retired).
std::expected<void, std::string> engine_drain(NativeEngine* handle);

// Hands the source's native meters to the software analysis model, timed into the visit.
void feed_software_meter(CallbackOwner& owner, const SoftwareMeterIntake& intake,
                         VisitTiming* timing = nullptr);

// A step's error text with the report of every source whose sink failed, refused an event, or
// refused a packet or selected a gap: "; original source diagnostics: " and the entries.
std::string with_source_diagnostics(const ReceiveOwner& owner, std::string error);

}  // namespace rtc
