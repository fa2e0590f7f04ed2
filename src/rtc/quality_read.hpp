// The detector tuples of a source as the capture side's quality reads describe them: one
// five-element array per detector (alarm ID, kind, channel or null, programme or null, whether
// the detector is disabled), in the order the caller collected them. Tuples borrow their texts
// and programme from the source record and live only while the caller holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.hpp"
#include "common/programme.hpp"

namespace rtc {

struct DetectorTuple {
  std::string_view alarm_id;
  std::string_view kind;
  std::optional<std::uint64_t> channel;
  const common::ProgrammeIdentity* programme = nullptr;  // none for a source-scope detector
  bool disabled = false;
};

// Writes the tuples as one JSON array (an empty list gives []); the writer places the comma
// before it when the enclosing container already holds a value.
void write_detector_tuples(common::JsonWriter& w, std::span<const DetectorTuple> tuples);

}  // namespace rtc
