// Input graphs and floors. The untagged choice tries the process pair first: its five members and
// the runtime graph's six never read as each other, so the first shape that reads is the one.
#include "logger/input_graph.hpp"

#include "common/ids.hpp"

namespace logger {
namespace {

constexpr std::size_t kIncarnationBytes = 16;
constexpr std::string_view kIncarnationExpected = "an array of length 16";

// The endpoints of a runtime graph as written in text: members, or positions 3 and 4.
common::ReadStatus refuse_endpoint_kind_positions(const common::JsonNode& graph) {
  if (graph.is_object()) {
    for (std::size_t i = 0; i < graph.keys.size(); ++i) {
      if (graph.keys[i] != "receiver_control" && graph.keys[i] != "receiver_data") continue;
      if (auto refused = export_jobs::refuse_kind_position(graph.items[i]); !refused)
        return refused;
    }
  } else if (graph.is_array()) {
    for (std::size_t i = 3; i < 5 && i < graph.items.size(); ++i)
      if (auto refused = export_jobs::refuse_kind_position(graph.items[i]); !refused)
        return refused;
  }
  return {};
}

void write_process(common::JsonWriter& w, std::string_view key, const ProcessIdentity& p) {
  (void)common::write_process_identity(w, key, p.pid, p.start_ticks);
}

}  // namespace

common::ReadStatus IncarnationCodec::read(const common::JsonNode& n,
                                          std::array<std::uint8_t, 16>& out) {
  if (!n.is_array()) return common::invalid_type(n, kIncarnationExpected);
  if (n.items.size() != kIncarnationBytes)
    return common::invalid_length(n.items.size(), kIncarnationExpected, n);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < kIncarnationBytes; ++i) {
    if (auto r = common::JsonCodec<std::uint8_t>::read(n.items[i], bytes[i]); !r) return r;
  }
  out = bytes;
  return {};
}

void IncarnationCodec::write(common::JsonWriter& w, const std::array<std::uint8_t, 16>& v) {
  w.begin_array();
  for (std::uint8_t b : v) w.u64(b);
  w.end_array();
}

std::expected<ProcessIdentity, std::string> read_process_identity(std::string_view text) {
  return common::read_json_text<ProcessIdentity>(text);
}

std::expected<RtcGraph, std::string> read_rtc_graph(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  if (auto refused = refuse_endpoint_kind_positions(*node); !refused)
    return std::unexpected(common::json_text_error(text, refused.error()));
  auto graph = common::read_json_node<RtcGraph>(*node);
  if (!graph) return std::unexpected(common::json_text_error(text, graph.error()));
  return std::move(*graph);
}

std::expected<InputGraph, common::JsonReadError> read_input_graph(const common::JsonNode& node) {
  if (auto graph = common::read_json_node<Graph>(node)) return InputGraph{*graph};
  if (auto graph = common::read_json_node<RtcGraph>(node)) return InputGraph{*graph};
  return std::unexpected(
      common::JsonReadError{std::string(kInputGraphMismatch), common::error_offset(node)});
}

common::IoResult<void> write_rtc_graph(common::JsonWriter& w, const RtcGraph& g) {
  w.begin_object();
  w.key("transport").string(common::enum_word(g.transport));
  write_process(w, "backend", g.backend);
  write_process(w, "receiver", g.receiver);
  export_jobs::write_endpoint_identity_member(w, "receiver_control", g.receiver_control);
  export_jobs::write_endpoint_identity_member(w, "receiver_data", g.receiver_data);
  w.key("child_incarnation");
  IncarnationCodec::write(w, g.child_incarnation);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_graph(common::JsonWriter& w, const Graph& g) {
  w.begin_object();
  write_process(w, "backend", g.backend);
  write_process(w, "receiver", g.receiver);
  export_jobs::write_descriptor_identity_member(w, "ring", g.ring);
  export_jobs::write_descriptor_identity_member(w, "receiver_control", g.receiver_control);
  export_jobs::write_descriptor_identity_member(w, "receiver_telemetry", g.receiver_telemetry);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_input_floors(common::JsonWriter& w, std::string_view key,
                                          std::span<const InputFloor> floors) {
  w.key(key).begin_array();
  for (const InputFloor& f : floors) {
    w.begin_object();
    w.key("source_id").string(f.source_id);
    w.key("output_id").string(f.output_id);
    w.key("kind").string(common::enum_word(f.kind));
    w.key("receiver_run_id").string(f.receiver_run_id);
    w.key("graph");
    if (const auto* graph = std::get_if<Graph>(&f.graph))
      (void)write_graph(w, *graph);
    else
      (void)write_rtc_graph(w, std::get<RtcGraph>(f.graph));
    w.key("capture_generation");
    common::JsonCodec<std::optional<std::uint64_t>>::write(w, f.capture_generation);
    w.key("epoch");
    common::JsonCodec<std::optional<std::uint64_t>>::write(w, f.epoch);
    w.key("exclusive_sequence").u64(f.exclusive_sequence);
    w.key("produced_count").u64(f.produced_count);
    w.key("delivered_through_sequence").u64(f.delivered_through_sequence);
    w.key("accepted_queue_drained").boolean(f.accepted_queue_drained);
    w.key("prior_input_excluded").boolean(f.prior_input_excluded);
    w.end_object();
  }
  w.end_array();
  return w.status();
}

}  // namespace logger
