// Settlement of a drain receipt: whether the receipt that closes a recording attempt settles an
// input key set exactly (one commit per key, every floor and commit sound on its own, every
// commit backed by a floor), and the key set a receipt must settle for a recording's selection
// once software sources are re-keyed. Pure; the software source set is read as a snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "logger/restart_store.hpp"
#include "rtc/schedule_history.hpp"

namespace rtc {

inline constexpr std::string_view kNoValidPcm = "no_valid_pcm";
inline constexpr std::string_view kNoSelectedInput = "no_selected_input";

// The counts of a closed packet scatter-gather floor: a nonzero closing sequence, as many
// disposed and output packets as accepted ones, and frames that fit 64 bits, none without
// output packets and at least one per output packet otherwise.
bool closed_disposition_sound(const logger::ClosedDisposition& disposition);

// True when the receipt settles exactly `keys`. Never changes anything.
bool check_drain_receipt(const logger::DrainReceipt& receipt, const InputKeySet& keys);

// The sources whose recording input is a software input, published as an immutable snapshot
// that is swapped whole; readers take the current one without waiting for a writer.
class SoftwareSourceSet {
 public:
  using Snapshot = std::shared_ptr<const std::set<std::string, std::less<>>>;
  SoftwareSourceSet();
  Snapshot snapshot() const { return current_.load(std::memory_order_acquire); }
  void publish(Snapshot next) { current_.store(std::move(next), std::memory_order_release); }

 private:
  std::atomic<Snapshot> current_;
};

// The selection's keys with the output of every key whose source is a software source replaced
// by "software"; keys that become equal merge.
InputKeySet rekey_software_inputs(const RecordingInputSelection& selection,
                                  const SoftwareSourceSet& software_sources);

}  // namespace rtc
