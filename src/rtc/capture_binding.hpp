// The capture binding of one configured source: the record that ties the source's settings to
// the owner thread that captures it, the flags that stop and retire it, and the publication
// through which its generations are announced. The capture runtime makes and owns bindings;
// others hold them only to snapshot and compare them. The shared objects are changed by their
// owners with release stores and read with acquire loads; everything else is fixed when the
// binding is made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stop_flag.hpp"
#include "config/source.hpp"

namespace rtc {

// The owner's state word while it captures.
inline constexpr std::uint8_t kOwnerRunning = 1;

// How the source's packets are laid out for capture: a format name and its six numbers.
struct CaptureFormat {
  std::string name;
  std::array<std::uint64_t, 6> values{};

  bool operator==(const CaptureFormat&) const = default;
};

// The publication the source's generations are announced through: its name, 32-character
// key and number, the generation it was published with, and the holder of the generation now
// in force (shared with the publisher, which moves it on).
struct CapturePublication {
  std::string name;
  std::string key;
  std::uint64_t number = 0;
  std::uint64_t published_generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
};

struct CaptureSourceBinding {
  config::SourceConfig settings;
  std::vector<std::uint8_t> identity;  // the source identity bytes
  CaptureFormat format;
  std::shared_ptr<std::atomic<std::uint8_t>> owner_state;  // kOwnerRunning while it captures
  std::uint64_t owner_value = 0;                           // stored beside the owner state
  std::vector<common::SharedStopFlag> stop_flags;          // any one raised stops the source
  CapturePublication publication;
  std::shared_ptr<std::atomic<bool>> retire_flag;
  std::uint64_t counter = 0;  // only ever grows over the binding's life
};

}  // namespace rtc
