// The scope of a recording floor in the recording runtime's durable state: one writer session of
// one output of one source in one native capture run, from a packet sequence on. Read from the
// document's JSON text (every key required once, none other, counters as JSON numbers; errors
// carry their position), written in declaration order. Plain values; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace store {

// What a recorder output carries: a source's PCM channels, a programme's PCM, or raw AM824.
enum class RecordingOutputKind : std::uint8_t { PhysicalPcm, ProgrammePcm, RawAm824 };

struct Scope {
  std::string source_id;
  std::string output_id;
  RecordingOutputKind kind = RecordingOutputKind::PhysicalPcm;
  std::string native_run_id;
  std::string attempt_id;
  std::string writer_session_id;
  std::uint64_t settings_generation = 0;
  std::uint64_t opening_request_id = 0;
  std::uint64_t native_generation = 0;
  std::uint64_t minimum_packet_sequence = 0;

  bool operator==(const Scope&) const = default;
};

// One scope from JSON text; errors end in " at line L column C".
std::expected<Scope, std::string> read_scope(std::string_view text);
std::string write_scope(const Scope& scope);

}  // namespace store

template <>
struct common::EnumWords<store::RecordingOutputKind> {
  static constexpr std::string_view name = "OutputKind";
  static constexpr std::array<std::string_view, 3> words{"physical_pcm", "programme_pcm",
                                                         "raw_am824"};
};

template <>
struct common::RecordSchema<store::Scope> {
  using S = store::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto fields = std::make_tuple(
      common::field<&S::source_id>("source_id"), common::field<&S::output_id>("output_id"),
      common::field<&S::kind>("kind"), common::field<&S::native_run_id>("native_run_id"),
      common::field<&S::attempt_id>("attempt_id"),
      common::field<&S::writer_session_id>("writer_session_id"),
      common::field<&S::settings_generation>("settings_generation"),
      common::field<&S::opening_request_id>("opening_request_id"),
      common::field<&S::native_generation>("native_generation"),
      common::field<&S::minimum_packet_sequence>("minimum_packet_sequence"));
};
