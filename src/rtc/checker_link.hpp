// The socket owner's side of a source's checker link: sending packets and the pending gap on the
// worker's data ring, folding packets that cannot be sent into one gap, the block position the
// packets advance, and the offer the owner packet staging makes for every packet of a checked
// source. Everything here runs on the socket owner thread; the data ring's counters are the only
// state shared with the checker thread. A packet that is not pushed keeps its hold with the
// caller, who releases it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "model/analysis_publication.hpp"
#include "model/status.hpp"
#include "rtc/checker_client.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/packet_pool.hpp"

namespace rtc {

struct CallbackOwner;
struct SourceCheckerEdge;

// Why a packet was not pushed: 0 ring closed or unusable, 1 block position invalid, 2 ordinal
// exhausted or a payload range that overflows (not folded), 3 not sent now (folded, or blocked
// by the client's state).
enum class CheckerSendRefusal : std::uint8_t {
  Closed = 0,
  BlockPosition = 1,
  Exhausted = 2,
  NotNow = 3
};

struct CheckerSendRefused {
  CheckerSendRefusal kind = CheckerSendRefusal::Closed;
  CheckerPacket packet;  // handed back with its hold
};

// The ordinal the packet was pushed with, or the refusal.
using CheckerSendResult = std::expected<std::uint64_t, CheckerSendRefused>;

// Send reasons of the traced send, for the owner's boundary diagnostic.
inline constexpr std::uint8_t kCheckerSendBlockPosition = 9;
inline constexpr std::uint8_t kCheckerSendControlPending = 11;
inline constexpr std::uint8_t kCheckerSendControlInFlight = 12;
inline constexpr std::uint8_t kCheckerSendRefusedOrdinal = 13;
inline constexpr std::uint8_t kCheckerSendNotReady = 14;
inline constexpr std::uint8_t kCheckerSendGapPending = 15;
inline constexpr std::uint8_t kCheckerSendOrdinalExhausted = 16;
inline constexpr std::uint8_t kCheckerSendLastSlot = 17;
inline constexpr std::uint8_t kCheckerSendConsumerClosed = 18;
inline constexpr std::uint8_t kCheckerSendCountersInvalid = 19;
inline constexpr std::uint8_t kCheckerSendCapacity = 20;
inline constexpr std::uint8_t kCheckerSendFullAtPush = 21;
inline constexpr std::uint8_t kCheckerSendClosedAtPush = 22;
inline constexpr std::uint8_t kCheckerSendCounterAtPush = 23;

// A copy of the client's gap and position fields with the reason of a traced send.
struct CheckerSendTrace {
  bool gap_pending = false;
  CheckerGap gap;
  BlockPosition position;
  BlockPosition sent;
  std::uint8_t reason = 0;  // 0: pushed
};

// Sends one packet: advances the block position, then pushes it when nothing blocks the client
// and more than one slot of the ring is free; otherwise folds it into the pending gap.
CheckerSendResult send_checker_packet(CheckerClient& client, CheckerPacket packet);
// The same, filling `trace` with the client's fields and the reason.
CheckerSendResult send_checker_packet_traced(CheckerClient& client, CheckerPacket packet,
                                             CheckerSendTrace& trace);

// Extends the pending gap by one packet (starting one when none is pending); false when the
// packet's frame range overflows and nothing was folded.
bool fold_into_gap(CheckerClient& client, const NativePacketRecord& record);

// Advances a block position by `frames`; false (unchanged) when it is invalid.
bool advance_block_position(BlockPosition& position, std::uint32_t block_length,
                            std::uint64_t frames);

enum class GapSend : std::uint8_t { Sent, Busy, Closed, Exhausted, Nothing };
// Sends the pending gap once every data record sent has been answered.
GapSend send_pending_gap(CheckerClient& client);

enum class RingRoomError : std::uint8_t { Capacity, Closed, Invalid };
struct RingRoom {
  std::uint64_t free = 0;
  bool more_than_one = false;
};
// The free slots of a ring seen from its producer.
std::expected<RingRoom, RingRoomError> ring_room(const SpscProducerFill& fill);

// ---------------------------------------------------------------------------------------
// The link of a callback owner

// A packet pushed to the worker and not yet answered.
struct CheckerNote {
  std::uint64_t ordinal = 0;
  std::uint64_t ingress_time = 0;
};

// A publication stamp of the source as the engine hands it over: the generation pair of the
// publication it was taken for, when it was taken, and what goes on to the worker.
struct PublicationStamp {
  std::array<std::uint64_t, 2> generation{};
  std::uint64_t time_ns = 0;  // uptime-raw
  CheckerStamp checker;
};

// The source's publication that a stamp was taken for, with its epoch at the time.
struct PublicationLookup {
  std::shared_ptr<model::AnalysisPublication> handle;
  std::uint64_t epoch = 0;
};

// A stamp waiting for its observation: what the lookup found, the stamp, and the queue's
// length when it was appended.
struct QueuedStamp {
  std::optional<PublicationLookup> entry;
  PublicationStamp stamp;
  std::size_t length = 0;
};

struct CheckerLinkState {
  CheckerClient client;
  std::vector<CheckerNote> notes;  // oldest first; reserved to note_mark
  std::size_t note_mark = 0;       // the owner's bound of outstanding notes
  bool serving = false;            // taken by the owner checker while it serves results
  // The worker's control ring: the recovery record after an analysis failure goes here.
  SpscProducer<CheckerRecovery> control;
  // The source's command edge into its checker; none until one is made.
  std::shared_ptr<SourceCheckerEdge> edge;
  // Stamps taken and not yet observed, oldest first, and the owner's mark for the queue: a
  // stamp arriving with the queue at its mark drops the queue and interrupts the analysis.
  std::vector<QueuedStamp> stamps;
  std::size_t stamp_mark = 0;
  // The status side's software analysis model as this owner reads it; none: no entry is found.
  const model::SoftwareAnalysisModel* analysis = nullptr;
};

// The packet callback's freshness with a link: the authority window 0 (probed with one retry)
// holds the pair finally used, and the ingress time t satisfies 1 <= t <= now, now - t <= 100 ms.
bool checker_link_fresh(const CallbackOwner& owner, const NativePacketRecord& record,
                        common::RawClockPair pair);

// Offers a staged packet to the source's checker: a second hold when the capture tail is
// attached (the lease itself otherwise), folded when the packet is not fresh or the notes reach
// their mark, else sent. A refused offer interrupts the analysis and counts a checker refusal.
// Answers 0, or 89 when the second hold cannot be taken or a counter is exhausted (the lease is
// then released).
int offer_checker_packet(CallbackOwner& owner, PacketLease& lease, const NativePacketRecord& record,
                         bool fresh);

// The engine's callback for a publication stamp of the source: 22 without its arguments, 89 when
// the owner is closed, has no checker link, its clocks cannot be read or a counter is exhausted;
// else 0 with the stamp queued.
int accept_checker_stamp(CallbackOwner* owner, const PublicationStamp* stamp);

// The publication of the source's entry when the entry is analysed, open, bound to `key` and of
// the generation pair, and publishes; none otherwise.
std::optional<PublicationLookup> find_publication_entry(
    const model::SoftwareAnalysisModel& model, std::string_view source_id, std::string_view key,
    const std::array<std::uint64_t, 2>& generation);

inline constexpr std::uint64_t kCheckerObservationMaxAgeNs = 3'000'000'000;

enum class ObservationApplied : std::uint8_t {
  Applied = 0,
  NoEntry = 1,         // the entry no longer matches the stamp's publication
  TooOld = 2,          // the stamp is after the observation, over 3 s before it, or not newer
  ClockRegressed = 3,  // the status model refused the time; nothing applied
};

// Applies a checker observation of a queued stamp to the source's entry. A regressed clock
// leaves the rows (with the model's regression events appended) with the caller.
ObservationApplied apply_checker_observation(model::StatusModel& status,
                                             model::SoftwareAnalysisModel& model,
                                             std::string_view source_id, std::string_view key,
                                             const QueuedStamp& stamp,
                                             std::vector<model::Event>& rows,
                                             std::uint64_t observation_ns);

}  // namespace rtc
