// The configuration commit gate: one reader-writer lock over the committed configuration
// revision. Work that depends on a revision pins it (the read side, taken without waiting);
// the configuration commit holds the write side for the whole commit. A waiting commit makes
// new pins fail, so a stream of pins can never starve a commit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The refusal callers give when pin_config_revision yields nothing.
inline constexpr std::string_view kConfigPinRefused =
    "configuration commit is active or revision changed";

class ConfigCommitPin;
class ConfigCommitWrite;

class ConfigCommitGate {
 public:
  explicit ConfigCommitGate(std::optional<std::uint64_t> revision = std::nullopt);
  ~ConfigCommitGate();
  ConfigCommitGate(const ConfigCommitGate&) = delete;
  ConfigCommitGate& operator=(const ConfigCommitGate&) = delete;

  // Takes the write side, waiting for the pins held now to be dropped. New pins fail from the
  // moment the commit starts waiting.
  ConfigCommitWrite lock_for_commit();

  // True after a holder of the write side left it by an exception; the gate then refuses
  // every pin for good.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class ConfigCommitPin;
  friend class ConfigCommitWrite;
  friend std::optional<ConfigCommitPin> pin_config_revision(ConfigCommitGate& gate,
                                                            std::uint64_t expected_revision);

  pthread_rwlock_t lock_;
  std::atomic<bool> poisoned_{false};
  std::optional<std::uint64_t> revision_;  // written only under the write side
};

// A read guard on the gate: while it lives no commit can take the gate.
class ConfigCommitPin {
 public:
  ConfigCommitPin(ConfigCommitPin&& other) noexcept;
  ConfigCommitPin& operator=(ConfigCommitPin&& other) noexcept;
  ConfigCommitPin(const ConfigCommitPin&) = delete;
  ConfigCommitPin& operator=(const ConfigCommitPin&) = delete;
  ~ConfigCommitPin();

  std::uint64_t revision() const { return *gate_->revision_; }

 private:
  friend std::optional<ConfigCommitPin> pin_config_revision(ConfigCommitGate& gate,
                                                            std::uint64_t expected_revision);
  explicit ConfigCommitPin(ConfigCommitGate& gate) : gate_(&gate) {}
  void release();

  ConfigCommitGate* gate_;
};

// The write side, held by the commit of a new revision. Leaving its scope by an exception marks
// the gate poisoned: the revision it holds can no longer be trusted.
class ConfigCommitWrite {
 public:
  ConfigCommitWrite(ConfigCommitWrite&& other) noexcept;
  ConfigCommitWrite& operator=(ConfigCommitWrite&&) = delete;
  ConfigCommitWrite(const ConfigCommitWrite&) = delete;
  ConfigCommitWrite& operator=(const ConfigCommitWrite&) = delete;
  ~ConfigCommitWrite();

  std::optional<std::uint64_t> revision() const { return gate_->revision_; }
  void set_revision(std::optional<std::uint64_t> revision) { gate_->revision_ = revision; }

 private:
  friend class ConfigCommitGate;
  explicit ConfigCommitWrite(ConfigCommitGate& gate);

  ConfigCommitGate* gate_;
  int exceptions_on_entry_;
};

// Pins the gate at expected_revision without waiting. Nothing when a commit holds or waits for
// the gate, when the gate is poisoned, when it holds no revision or another one.
std::optional<ConfigCommitPin> pin_config_revision(ConfigCommitGate& gate,
                                                   std::uint64_t expected_revision);

}  // namespace common
