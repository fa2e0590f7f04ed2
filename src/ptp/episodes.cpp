// The raise step of the packet observer's episodes. Its twin, the clear step, is the status
// model's (model::clear_system_episode); acknowledgement is the state store's.
#include "ptp/episodes.hpp"

#include "model/system_events.hpp"

namespace ptp {
namespace {

constexpr std::string_view kCaptureFailurePrefix = "Required PTP packet capture is unavailable: ";
constexpr std::string_view kCaptureFailureSuffix =
    ". Check the configured interface, native capture owner and capture permissions; this is not "
    "sender or network packet loss.";

}  // namespace

std::string capture_failure_message(std::string_view capture_error) {
  std::string message;
  message.reserve(kCaptureFailurePrefix.size() + capture_error.size() +
                  kCaptureFailureSuffix.size());
  message.append(kCaptureFailurePrefix).append(capture_error).append(kCaptureFailureSuffix);
  return message;
}

void raise_episode(PtpPacketAlarmState& book, std::string_view name, std::string_view message,
                   std::uint64_t monotonic_ns, std::vector<model::Event>& events) {
  if (!book.active_alarms.emplace(name).second) return;
  if (auto acknowledged = book.acknowledged_alarms.find(name);
      acknowledged != book.acknowledged_alarms.end())
    book.acknowledged_alarms.erase(acknowledged);
  events.push_back(model::system_alarm_event(name, "active", "inactive", message, monotonic_ns));
}

}  // namespace ptp
