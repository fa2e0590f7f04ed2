// The socket owner's end of one checker edge: the topology commands it has sent to a checker
// thread (attach, detach, grow) and the acknowledgements it reads back. Every acknowledgement
// must match an entry the owner is waiting for; one that does not is kept as retained custody
// (whatever it carries stays alive until the owner drops it) and the lane fails. Runs only on
// the socket owner thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/checker_thread.hpp"

namespace rtc {

inline constexpr const char* kCheckerInstallAckIdentity = "checker install ACK identity";
inline constexpr const char* kCheckerRemoveAckIdentity = "checker remove ACK identity/custody";
inline constexpr const char* kCheckerGrowAckIdentity = "checker Grow ACK identity/custody";
inline constexpr const char* kCheckerUnexpectedAck = "checker install refused/unexpected ACK";
inline constexpr const char* kCheckerGrowthBackingAbsent = "checker growth backing absent";
inline constexpr const char* kCheckerGrowLaneClosed = "checker Grow lane closed";
inline constexpr const char* kCheckerAckLaneClosed = "checker acknowledgement lane closed";

// A worker sent for attachment, until its acknowledgement.
struct CheckerInstallEntry {
  std::uint64_t request = 0;
  CheckerIdentity identity{};
  bool acknowledged = false;
};

// A worker asked back, and the custody its acknowledgement returns.
struct CheckerRemoveEntry {
  std::uint64_t request = 0;
  CheckerIdentity identity{};
  bool done = false;
  std::unique_ptr<CheckerWorker> custody;
};

// A larger slot table for the checker thread: sent once, answered with the previous table.
struct CheckerGrowthEntry {
  std::uint64_t request = 0;
  CheckerSlotTable backing;  // until sent
  bool sent = false;
  bool answered = false;
  CheckerSlotTable previous;  // returned by the answer
};

struct OwnerCheckerLane {
  SpscProducer<CheckerCommand> commands;
  SpscConsumer<CheckerReply> replies;
  std::vector<CheckerInstallEntry> installs;
  std::vector<CheckerRemoveEntry> removes;
  std::optional<CheckerGrowthEntry> growth;
  std::optional<CheckerReply> retained;  // an acknowledgement nobody waited for
};

struct CallbackOwner;

// A programme decoder request the owner serves for one of its sources (a preview of the
// decoded programme, or its commit), and the answer the first source that serves it gave.
inline constexpr std::string_view kProgrammeDecoderUnavailable = "programme decoder unavailable";

enum class ProgrammeDecoderStep : std::uint8_t { Preview, Commit };

struct ProgrammeDecoderAnswer {
  std::string source_id;
  std::expected<void, std::string> result;
};

struct ProgrammeDecoderRequest {
  ProgrammeDecoderStep step = ProgrammeDecoderStep::Preview;
  std::string source_id;
  std::string programme_id;
  std::optional<ProgrammeDecoderAnswer> answer;
};

// A source's answer to a programme decoder request, or none when the request is not its own.
// No programme decoder is built into this system: the source the request names answers that
// the decoder is unavailable.
std::optional<ProgrammeDecoderAnswer> programme_decoder_request(
    const ProgrammeDecoderRequest& request, const CallbackOwner& source);

// Reads every acknowledgement of the owner's checker lanes and sends a pending growth, then
// asks the owner's sources in order to serve the programme decoder request, if any, until one
// answers (the answer lands in the request). Answers whether every install entry has been
// acknowledged, or the first failure's text.
std::expected<bool, const char*> service_checker_lane(
    std::span<OwnerCheckerLane> lanes, ProgrammeDecoderRequest* request = nullptr,
    std::span<const CallbackOwner* const> sources = {});

}  // namespace rtc
