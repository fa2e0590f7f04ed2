// The custody snapshot of a recording occurrence selected at start-up: checked against a quiet
// capture runtime before capture begins, one origin record and one receipt per selected source
// within the occurrence's byte reservation, then handed to the occurrence capture. Runs only on
// the local admission coordinator's thread and fails rather than waits: every refusal is a text
// and nothing is installed when it fails.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtc {

// One selected source of the occurrence request.
struct OccurrenceSelection {
  std::string source_id;
  bool explicit_setup = false;
  std::optional<std::string> adopted_prior;   // the prior recording it adopts
  std::array<std::uint64_t, 3> allocation{};  // the source's share, in three amounts
};

struct OccurrenceRequest {
  std::vector<OccurrenceSelection> selection;
  std::vector<std::string> named;  // the sources the request names
  std::uint64_t fixed_overhead = 0;
};

// The live row of a source in the runtime.
struct LiveSourceRow {
  std::string source_id;
  std::uint64_t generation = 0;
};

struct OccurrenceOrigin {
  std::string source_id;
  LiveSourceRow live;
  std::array<std::uint64_t, 3> allocation{};
  std::optional<std::string> adopted_prior;
};

struct OccurrenceReceipt {
  std::string source_id;
  bool filled = false;
};

// The capture runtime as the snapshot reads it (only the coordinator thread changes it).
class CustodyRuntime {
 public:
  virtual ~CustodyRuntime() = default;
  virtual std::thread::id coordinator_thread() const = 0;
  virtual std::expected<void, std::string> prepare_outputs() = 0;
  // No addition, close, stop, finite window or recording operation in flight, no membership
  // change pending.
  virtual bool quiet() const = 0;
  virtual std::optional<LiveSourceRow> live_row(const std::string& source_id) const = 0;
  virtual bool capturing_or_other_selection(const std::string& source_id) const = 0;
  virtual std::optional<std::string> adopted_prior(const std::string& source_id) const = 0;
  virtual std::expected<void, std::string> start_capture(
      std::vector<OccurrenceOrigin> origins, std::vector<OccurrenceReceipt> receipts) = 0;
};

// Bytes of one origin record in the reservation.
inline constexpr std::uint64_t kOriginRecordBytes = 128;

std::expected<void, std::string> snapshot_occurrence_custody(CustodyRuntime& runtime,
                                                             const OccurrenceRequest& request);

}  // namespace rtc
