// Source format snapshots: before the recorder or the capture path commits work for a source
// it copies the source's capture binding, and before it acts it checks that the binding is
// still that one (same identity, format and shared objects, a counter that did not go back,
// and the same commit geometry unit). The unit is the status model's decision: 1 for a decoded
// L16/L24 source, 32 for AM824 input and analysis sources. Any thread that holds the binding
// may call these; the snapshot keeps the shared objects alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/stop_flag.hpp"
#include "config/source.hpp"
#include "rtc/capture_binding.hpp"

namespace model {

struct SourceFormatSnapshot {
  std::vector<std::uint8_t> identity;
  rtc::CaptureFormat format;
  // The publication's texts and numbers; its generation holder is among the handles.
  std::string publication_name;
  std::string publication_key;
  std::uint64_t publication_number = 0;
  // New references to the binding's shared objects, compared by identity.
  std::shared_ptr<std::atomic<std::uint8_t>> owner_state;
  std::uint64_t owner_value = 0;
  std::vector<common::SharedStopFlag> stop_flags;
  std::shared_ptr<std::atomic<std::uint64_t>> publication_generation;
  std::shared_ptr<std::atomic<bool>> retire_flag;
  std::uint32_t unit = 1;
  std::uint64_t counter = 0;
};

// 1 for a decoded PCM source without AM824 input, 32 for any other.
std::uint32_t commit_geometry_unit(const config::SourceConfig& source);

// The unit, when the binding is live (not retired, owner running, no stop flag raised) and its
// publication still holds the generation it was published with.
std::expected<std::uint32_t, std::string> check_commit_geometry(
    const rtc::CaptureSourceBinding& binding);

// The copy; changes nothing in the binding.
SourceFormatSnapshot clone_source_format(const rtc::CaptureSourceBinding& binding);

// Whether the binding is still the one the snapshot was taken of.
bool source_format_equals(const SourceFormatSnapshot& snapshot,
                          const rtc::CaptureSourceBinding& binding);

}  // namespace model
