// The process graph of the receiver that produced a recorder output's packets, as output floors
// name it: a receiver run as a separate process pair (Graph: two processes joined by a shared ring
// and two descriptor channels) or inside the in-process capture runtime (RtcGraph: joined by
// runtime endpoints). Stored records carry either shape without a tag (InputGraph). Also the
// input floor records and the writer of the recorder's floor lists. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/record.hpp"
#include "export_jobs/identity.hpp"

namespace logger {

// One process, told apart from a later one with the same id by its start time in system ticks.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct Graph {
  ProcessIdentity backend;
  ProcessIdentity receiver;
  export_jobs::DescriptorIdentity ring;
  export_jobs::DescriptorIdentity receiver_control;
  export_jobs::DescriptorIdentity receiver_telemetry;
  bool operator==(const Graph&) const = default;
};

// The one transport of an RtcGraph: "rtc_owned_stream".
enum class RtcTransport : std::uint8_t { RtcOwnedStream };

struct RtcGraph {
  RtcTransport transport = RtcTransport::RtcOwnedStream;
  ProcessIdentity backend;
  ProcessIdentity receiver;
  export_jobs::RtcEndpointIdentity receiver_control;
  export_jobs::RtcEndpointIdentity receiver_data;
  std::array<std::uint8_t, 16> child_incarnation{};
  bool operator==(const RtcGraph&) const = default;
};

using InputGraph = std::variant<Graph, RtcGraph>;

enum class FloorKind : std::uint8_t { PhysicalPcm, ProgrammePcm, RawAm824 };

// One input floor of a recorder output.
struct InputFloor {
  std::string source_id;
  std::string output_id;
  FloorKind kind = FloorKind::PhysicalPcm;
  std::string receiver_run_id;
  InputGraph graph;
  std::optional<std::uint64_t> capture_generation;
  std::optional<std::uint64_t> epoch;
  std::uint64_t exclusive_sequence = 0;
  std::uint64_t produced_count = 0;
  std::uint64_t delivered_through_sequence = 0;
  bool accepted_queue_drained = false;
  bool prior_input_excluded = false;
  bool operator==(const InputFloor&) const = default;
};

inline constexpr std::string_view kInputGraphMismatch =
    "data did not match any variant of untagged enum InputGraph";

// From JSON text: exactly the record's members (a kind of an endpoint given by position refused).
std::expected<ProcessIdentity, std::string> read_process_identity(std::string_view text);
std::expected<RtcGraph, std::string> read_rtc_graph(std::string_view text);
// From buffered content: a Graph, else an RtcGraph, else kInputGraphMismatch.
std::expected<InputGraph, common::JsonReadError> read_input_graph(const common::JsonNode& node);

// {"transport":"rtc_owned_stream","backend":...,"receiver":...,"receiver_control":...,
//  "receiver_data":...,"child_incarnation":[16 numbers]}; fails only with the writer.
common::IoResult<void> write_rtc_graph(common::JsonWriter& w, const RtcGraph& graph);
// A Graph's five members in order.
common::IoResult<void> write_graph(common::JsonWriter& w, const Graph& graph);
// The member key:[floors...] into the object the writer has open ("input_floors" of a close
// receipt, "floors" of an attempt's opening); [] for none.
common::IoResult<void> write_input_floors(common::JsonWriter& w, std::string_view key,
                                          std::span<const InputFloor> floors);

// The 16 incarnation bytes: an array of exactly 16 numbers from 0 to 255.
struct IncarnationCodec {
  static common::ReadStatus read(const common::JsonNode& n, std::array<std::uint8_t, 16>& out);
  static void write(common::JsonWriter& w, const std::array<std::uint8_t, 16>& v);
};

}  // namespace logger

template <>
struct common::EnumWords<logger::RtcTransport> {
  static constexpr std::string_view name = "RtcTransport";
  static constexpr std::array<std::string_view, 1> words{"rtc_owned_stream"};
};

template <>
struct common::EnumWords<logger::FloorKind> {
  static constexpr std::string_view name = "FloorKind";
  static constexpr std::array<std::string_view, 3> words{"physical_pcm", "programme_pcm",
                                                         "raw_am824"};
};

template <>
struct common::RecordSchema<logger::ProcessIdentity> {
  using P = logger::ProcessIdentity;
  static constexpr std::string_view name = "ProcessIdentity";
  static constexpr auto fields =
      std::make_tuple(common::field<&P::pid>("pid"), common::field<&P::start_ticks>("start_ticks"));
};

template <>
struct common::RecordSchema<logger::Graph> {
  using G = logger::Graph;
  static constexpr std::string_view name = "Graph";
  static constexpr auto fields = std::make_tuple(
      common::field<&G::backend>("backend"), common::field<&G::receiver>("receiver"),
      common::field<&G::ring>("ring"), common::field<&G::receiver_control>("receiver_control"),
      common::field<&G::receiver_telemetry>("receiver_telemetry"));
};

template <>
struct common::RecordSchema<logger::RtcGraph> {
  using G = logger::RtcGraph;
  static constexpr std::string_view name = "RtcGraph";
  static constexpr auto fields = std::make_tuple(
      common::field<&G::transport>("transport"), common::field<&G::backend>("backend"),
      common::field<&G::receiver>("receiver"),
      common::field<&G::receiver_control>("receiver_control"),
      common::field<&G::receiver_data>("receiver_data"),
      common::field_with<&G::child_incarnation, logger::IncarnationCodec>("child_incarnation"));
};
