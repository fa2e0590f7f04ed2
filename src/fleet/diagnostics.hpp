// The local definition map: how a native source's definition is found in the status model (its
// own native sources first, then those the in-process capture runtime owns), the view an
// external entry gives (the retired variant unless the runtime has it bound), and the rule that
// keeps reads consistent while the runtime retires sources on its own threads. Every operation
// runs under the status model's lock; views borrow from the model and never outlive the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/status.hpp"
#include "model/view.hpp"

namespace fleet {

// The view of a native source: native_sources first, then external_native_sources; none for
// an unknown ID (software sources are not searched).
std::optional<model::SourceView> find_local_definition(const model::StatusModel& model,
                                                       std::string_view source_id);

// Every native definition: the entries of native_sources, then those of external_native_sources,
// each in key order (software sources are enumerated by their own reader).
std::vector<model::SourceView> local_definition_entries(const model::StatusModel& model);

// The view of an external entry; always a view. A definition-less entry gives the retired
// variant of an empty definition.
model::SourceView external_native_definition(std::string_view source_id,
                                             const model::ExternalNativeEntry& entry);

// The distinct retirement flags of the external entries, in key order, with whether each was
// set when collected.
class RetirementMarks {
 public:
  explicit RetirementMarks(const model::StatusModel& model);
  // True when a flag that was clear at collection reads set now (acquire).
  bool newly_set() const;
  bool empty() const { return marks_.empty(); }

 private:
  std::vector<std::pair<const std::atomic<bool>*, bool>> marks_;
};

// Runs the read once and, when a retirement flag that was clear before it reads set after it,
// once more, giving the second result without a further check.
template <class Read>
auto with_stable_retirements(const model::StatusModel& model, Read&& read) {
  const RetirementMarks marks(model);
  auto first = read();
  if (marks.empty() || !marks.newly_set()) return first;
  return read();
}

// The PCM identity a source's decoded audio is published under.
struct LocalPcmIdentity {
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  bool operator==(const LocalPcmIdentity&) const = default;
};

// One read: the engine run (copied) and PCM epoch of an enabled, unretired source whose view
// holds an engine run and a valid PCM identity (its engine run 32 lower-case hex digits);
// nothing otherwise.
std::optional<LocalPcmIdentity> read_local_definition_once(const model::StatusModel& model,
                                                           std::string_view source_id);
// The same under the stable-retirement rule.
std::optional<LocalPcmIdentity> read_local_definition(const model::StatusModel& model,
                                                      std::string_view source_id);

// Telemetry at most 3 s old (and the retirement flag clear), not stale, packet and PCM
// observations at most 500 ms old, every channel valid, for a source that decodes; an instant
// later than now fails.
bool local_pcm_is_current(const model::StatusModel& model, std::string_view source_id,
                          std::uint64_t now);
// The same under the stable-retirement rule.
bool evaluate_local_definitions(const model::StatusModel& model, std::string_view source_id,
                                std::uint64_t now);

// Whether an enabled, unretired source's view carries exactly this engine run and PCM epoch as a
// valid identity; under the stable-retirement rule.
bool local_definition_matches(const model::StatusModel& model, std::string_view source_id,
                              std::string_view engine_run, std::uint64_t pcm_epoch);

}  // namespace fleet
