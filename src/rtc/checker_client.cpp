// The checker client's creation and the sending of a settings change. A packet or gap can never
// be the pending settings change: finding one there is a broken invariant of the owner.
#include "rtc/checker_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>

namespace rtc {

namespace {

[[noreturn]] void client_invariant_broken(const char* what) {
  std::fprintf(stderr, "PCM checker client invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

CheckerClient create_checker_client(const CheckerIdentity& identity,
                                    SpscProducer<CheckerDataRecord> data,
                                    SpscConsumer<CheckerOutput> outputs,
                                    std::uint32_t sample_rate) {
  if (sample_rate != 44'100 && sample_rate != 48'000 && sample_rate != 96'000) {
    // Both ends close as they go out of scope here, before the process stops.
    {
      auto closing_data = std::move(data);
      auto closing_outputs = std::move(outputs);
    }
    client_invariant_broken("checker client sample rate");
  }
  CheckerClient client;
  client.data = std::move(data);
  client.outputs = std::move(outputs);
  client.identity = identity;
  client.block_length = sample_rate / 10;
  return client;
}

std::expected<SendOutcome, DataReturnError> send_pending_control(CheckerClient& client) {
  if (client.refused || client.completed_ordinal != client.last_data_ordinal ||
      client.control_in_flight || client.gap_in_flight || !client.pending_control)
    return SendOutcome::NotNow;
  CheckerDataBody body = std::move(*client.pending_control);
  client.pending_control.reset();
  if (std::holds_alternative<CheckerPacket>(body) || std::holds_alternative<CheckerGap>(body))
    client_invariant_broken("packet or gap pending as a settings change");
  if (client.next_ordinal == std::numeric_limits<std::uint64_t>::max()) {
    client.pending_control = std::move(body);
    return std::unexpected(DataReturnError::Overflow);
  }
  const std::uint64_t ordinal = client.next_ordinal;
  auto pushed = client.data.try_push(CheckerDataRecord{std::move(body), client.identity, ordinal});
  if (!pushed) {
    const SpscPushError kind = pushed.error().kind;
    client.pending_control = std::move(pushed.error().record.body);
    if (kind == SpscPushError::Full) return std::unexpected(DataReturnError::Busy);
    if (kind == SpscPushError::CounterExhausted) return std::unexpected(DataReturnError::Overflow);
    return std::unexpected(DataReturnError::Closed);
  }
  client.control_in_flight = true;
  client.control_ordinal = ordinal;
  client.next_ordinal = ordinal + 1;
  return SendOutcome::Sent;
}

}  // namespace rtc
