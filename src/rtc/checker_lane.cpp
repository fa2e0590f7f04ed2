// Servicing the owner's checker lanes: each acknowledgement is matched to the entry it answers
// by request number and identity (a grown reply by its request alone), and a growth goes out
// once, while nothing of it is outstanding. Linear in the entries of a lane, which are few: one
// per source of the owner in the worst case.
#include "rtc/checker_lane.hpp"

#include <algorithm>
#include <utility>

#include "rtc/owner_staging.hpp"

namespace rtc {

namespace {

const char* checker_lane_acknowledge(OwnerCheckerLane& lane, CheckerReply reply) {
  switch (reply.kind) {
    case CheckerReplyKind::Attached: {
      auto it = std::find_if(lane.installs.begin(), lane.installs.end(), [&](const auto& e) {
        return !e.acknowledged && e.request == reply.request && e.identity == reply.identity;
      });
      if (it == lane.installs.end()) return kCheckerInstallAckIdentity;
      it->acknowledged = true;
      return nullptr;
    }
    case CheckerReplyKind::Detached: {
      auto it = std::find_if(lane.removes.begin(), lane.removes.end(), [&](const auto& e) {
        return !e.done && e.request == reply.request && e.identity == reply.identity;
      });
      if (it == lane.removes.end() || !reply.worker) {
        lane.retained = std::move(reply);
        return kCheckerRemoveAckIdentity;
      }
      it->custody = std::move(reply.worker);
      it->done = true;
      return nullptr;
    }
    case CheckerReplyKind::Grown: {
      if (!lane.growth || !lane.growth->sent || lane.growth->answered ||
          lane.growth->request != reply.request) {
        lane.retained = std::move(reply);
        return kCheckerGrowAckIdentity;
      }
      lane.growth->previous = std::move(reply.table);
      lane.growth->answered = true;
      return nullptr;
    }
    default:
      lane.retained = std::move(reply);
      return kCheckerUnexpectedAck;
  }
}

const char* checker_lane_send_growth(OwnerCheckerLane& lane) {
  if (!lane.growth || lane.growth->sent) return nullptr;
  CheckerGrowthEntry& growth = *lane.growth;
  if (!growth.backing.slots) return kCheckerGrowthBackingAbsent;
  CheckerCommand command;
  command.kind = CheckerCommandKind::Grow;
  command.request = growth.request;
  command.table = std::move(growth.backing);
  auto pushed = lane.commands.try_push(std::move(command));
  if (!pushed) {
    growth.backing = std::move(pushed.error().record.table);
    if (pushed.error().kind == SpscPushError::Full) return nullptr;  // the next call tries again
    return kCheckerGrowLaneClosed;
  }
  growth.sent = true;
  return nullptr;
}

}  // namespace

std::optional<ProgrammeDecoderAnswer> programme_decoder_request(
    const ProgrammeDecoderRequest& request, const CallbackOwner& source) {
  if (request.source_id.empty() || request.source_id != source.source_id) return std::nullopt;
  return ProgrammeDecoderAnswer{source.source_id,
                                std::unexpected(std::string(kProgrammeDecoderUnavailable))};
}

std::expected<bool, const char*> service_checker_lane(
    std::span<OwnerCheckerLane> lanes, ProgrammeDecoderRequest* request,
    std::span<const CallbackOwner* const> sources) {
  bool installed = true;
  for (OwnerCheckerLane& lane : lanes) {
    for (;;) {
      auto popped = lane.replies.try_pop();
      if (popped.kind == SpscPopKind::Empty) break;
      if (popped.kind == SpscPopKind::Closed) return std::unexpected(kCheckerAckLaneClosed);
      if (const char* failure = checker_lane_acknowledge(lane, std::move(*popped.item)))
        return std::unexpected(failure);
    }
    if (const char* failure = checker_lane_send_growth(lane)) return std::unexpected(failure);
    installed = installed && std::all_of(lane.installs.begin(), lane.installs.end(),
                                         [](const auto& e) { return e.acknowledged; });
  }
  if (request != nullptr && !request->answer) {
    for (const CallbackOwner* source : sources) {
      if (source == nullptr) continue;
      if (auto answer = programme_decoder_request(*request, *source)) {
        request->answer = std::move(answer);
        break;
      }
    }
  }
  return installed;
}

}  // namespace rtc
