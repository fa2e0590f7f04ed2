// An alarm target: the alarm a remote party may act on, named by its source, the kind of
// source, the alarm kind and the part of the source it covers (one channel, the whole source,
// or a programme). Plain value; the fleet's enrolment and alarm-control documents carry lists
// of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/programme.hpp"
#include "model/alarm_kind.hpp"

namespace notifications {

enum class TargetSourceKind : std::uint8_t { NativeRtp, SoftwareAudio };

struct TargetScopeSource {
  std::optional<std::uint64_t> channel;  // none: an alarm of the whole source
  bool operator==(const TargetScopeSource&) const = default;
};

struct TargetScopeProgramme {
  std::string programme_id;
  std::vector<std::uint64_t> channels;
  common::ChannelLayout layout = common::ChannelLayout::Mono;
  bool operator==(const TargetScopeProgramme&) const = default;
};

struct Target {
  std::string source_id;
  TargetSourceKind source_kind = TargetSourceKind::NativeRtp;
  model::AlarmKind alarm_kind = model::AlarmKind::Silence;
  std::variant<TargetScopeSource, TargetScopeProgramme> scope;
  bool operator==(const Target&) const = default;
};

}  // namespace notifications
