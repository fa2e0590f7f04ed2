// The socket owner's end of one source's checker link: the producer of the worker's data ring
// and the consumer of its output ring, with the counters that keep both sides in step. It lives
// on the socket owner thread; only the ring counters are shared with the checker thread. At most
// one settings change or one gap is in flight, never both, and never while data is unanswered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "rtc/pcm_check_worker.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

// The client's sending errors, in the words of the first-events document.
enum class DataReturnError : std::uint8_t { Closed = 0, Order = 1, Overflow = 2, Busy = 3 };

struct BlockPosition {
  std::uint64_t block_sequence = 1;
  std::int32_t elapsed = 0;
  bool operator==(const BlockPosition&) const = default;
};

struct CheckerClient {
  bool control_in_flight = false;
  std::uint64_t control_ordinal = 0;
  bool refused = false;
  std::uint64_t refused_ordinal = 0;
  bool gap_pending = false;
  CheckerGap pending_gap;
  bool gap_in_flight = false;
  std::uint64_t gap_ordinal = 0;
  std::optional<CheckerDataBody> pending_control;  // a settings change only
  SpscProducer<CheckerDataRecord> data;
  SpscConsumer<CheckerOutput> outputs;
  CheckerIdentity identity{};
  std::uint64_t next_ordinal = 1;
  std::uint64_t completed_ordinal = 0;
  std::uint64_t last_data_ordinal = 0;
  BlockPosition confirmed;
  BlockPosition sent;
  std::uint32_t block_length = 0;
  bool recovering = false;
  bool ready = true;
};

// A client for a worker of `identity` at `sample_rate` (44100, 48000 or 96000). Callers check
// the rate first: any other rate closes both ring ends and stops the process.
CheckerClient create_checker_client(const CheckerIdentity& identity,
                                    SpscProducer<CheckerDataRecord> data,
                                    SpscConsumer<CheckerOutput> outputs, std::uint32_t sample_rate);

enum class SendOutcome : std::uint8_t { Sent, NotNow };

// Sends the pending settings change once nothing is unanswered: NotNow while data, a gap or a
// control is in flight, an analysis failure is held or nothing is pending; Overflow when the
// ordinal space is spent, Busy on a full ring and Closed when the worker's end is gone (the
// change stays pending in each case).
std::expected<SendOutcome, DataReturnError> send_pending_control(CheckerClient& client);

}  // namespace rtc
