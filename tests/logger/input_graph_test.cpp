// Receiver process graphs and input floors: the untagged choice between the two shapes, the
// transport and incarnation readers, and the byte-exact floor list writer.
#include "logger/input_graph.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace logger {
namespace {

const std::string kProcess = R"({"pid":41,"start_ticks":900})";
const std::string kRing = R"({"device":1,"inode":2,"kind":"memfd"})";
const std::string kControl = R"({"device":1,"inode":3,"kind":"control_seqpacket"})";
const std::string kTelemetry = R"({"device":1,"inode":4,"kind":"telemetry_datagram"})";
const std::string kData = R"({"device":1,"inode":5,"kind":"data_stream"})";
const std::string kIncarnation = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";

std::string graph_text() {
  return "{\"backend\":" + kProcess + ",\"receiver\":" + kProcess + ",\"ring\":" + kRing +
         ",\"receiver_control\":" + kControl + ",\"receiver_telemetry\":" + kTelemetry + "}";
}

std::string rtc_text(std::string transport = "\"rtc_owned_stream\"",
                     std::string incarnation = kIncarnation, std::string data = kData) {
  return "{\"transport\":" + transport + ",\"backend\":" + kProcess + ",\"receiver\":" + kProcess +
         ",\"receiver_control\":" + kControl + ",\"receiver_data\":" + data +
         ",\"child_incarnation\":" + incarnation + "}";
}

std::expected<InputGraph, std::string> input_graph(const std::string& text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(node.error());
  auto graph = read_input_graph(*node);
  if (!graph) return std::unexpected(graph.error().message);
  return *graph;
}

TEST(InputGraphs, TheUntaggedChoice) {
  auto pair = input_graph(graph_text());
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_TRUE(std::holds_alternative<Graph>(*pair));
  EXPECT_EQ(std::get<Graph>(*pair).receiver_telemetry.inode, 4u);

  auto runtime = input_graph(rtc_text());
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_TRUE(std::holds_alternative<RtcGraph>(*runtime));
  EXPECT_EQ(std::get<RtcGraph>(*runtime).child_incarnation[15], 255);

  // Inside the choice, content is buffered: a kind may be given by position.
  auto by_position = input_graph(
      rtc_text("\"rtc_owned_stream\"", kIncarnation, R"({"device":1,"inode":5,"kind":1})"));
  ASSERT_TRUE(by_position) << by_position.error();

  std::string mixed = graph_text();
  mixed.insert(mixed.size() - 1, ",\"receiver_data\":" + kData);
  const std::string missing = "{\"backend\":" + kProcess + ",\"receiver\":" + kProcess +
                              ",\"receiver_control\":" + kControl +
                              ",\"receiver_telemetry\":" + kTelemetry + "}";
  for (const std::string& text :
       {mixed, missing, rtc_text("\"owned\""), std::string("[]"), std::string("\"graph\"")})
    EXPECT_EQ(input_graph(text).error(), kInputGraphMismatch) << text;
}

TEST(InputGraphs, TransportIncarnationAndTheTextForm) {
  EXPECT_TRUE(read_rtc_graph(rtc_text()));
  auto other = read_rtc_graph(rtc_text("\"shared_ring\""));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().rfind("unknown variant `shared_ring`, expected `rtc_owned_stream`", 0),
            0u)
      << other.error();
  auto fifteen =
      read_rtc_graph(rtc_text("\"rtc_owned_stream\"", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]"));
  EXPECT_EQ(fifteen.error().rfind("invalid length 15, expected an array of length 16", 0), 0u)
      << fifteen.error();
  auto seventeen = read_rtc_graph(
      rtc_text("\"rtc_owned_stream\"", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]"));
  EXPECT_EQ(seventeen.error().rfind("invalid length 17, expected an array of length 16", 0), 0u);
  auto big =
      read_rtc_graph(rtc_text("\"rtc_owned_stream\"", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]"));
  EXPECT_EQ(big.error().rfind("invalid value: integer `256`, expected u8", 0), 0u) << big.error();
  auto position = read_rtc_graph(
      rtc_text("\"rtc_owned_stream\"", kIncarnation, R"({"device":1,"inode":5,"kind":1})"));
  EXPECT_EQ(position.error().rfind("invalid type: integer `1`, expected string or map", 0), 0u)
      << position.error();

  EXPECT_EQ(*read_process_identity(R"({"start_ticks":18446744073709551615,"pid":4294967295})"),
            (ProcessIdentity{4294967295u, 18446744073709551615ull}));
  EXPECT_FALSE(read_process_identity(R"({"pid":4294967296,"start_ticks":1})"));
  EXPECT_EQ(read_process_identity(R"({"pid":1,"start_ticks":1,"name":"x"})")
                .error()
                .rfind("unknown field `name`, expected `pid` or `start_ticks`", 0),
            0u);
}

TEST(InputGraphs, FloorListWriter) {
  Graph pair{{41, 900},
             {42, 901},
             {1, 2, export_jobs::DescriptorKind::Memfd},
             {1, 3, export_jobs::DescriptorKind::ControlSeqpacket},
             {1, 4, export_jobs::DescriptorKind::TelemetryDatagram}};
  RtcGraph runtime;
  runtime.backend = {7, 70};
  runtime.receiver = {7, 70};
  runtime.receiver_control = {9, 10, export_jobs::EndpointKind::ControlSeqpacket};
  runtime.receiver_data = {9, 11, export_jobs::EndpointKind::DataStream};
  runtime.child_incarnation[0] = 171;
  const std::vector<InputFloor> floors{
      {"src-1", "out-a", FloorKind::PhysicalPcm, "run-1", pair, std::nullopt, std::nullopt, 10, 20,
       9, true, false},
      {"src-1", "out-b", FloorKind::RawAm824, "run-2", runtime, 3, 4, 0, 0, 0, false, true},
  };
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_object();
  ASSERT_TRUE(write_input_floors(w, "input_floors", floors));
  ASSERT_TRUE(write_input_floors(w, "floors", {}));
  w.end_object();
  EXPECT_EQ(
      text,
      R"({"input_floors":[{"source_id":"src-1","output_id":"out-a","kind":"physical_pcm",)"
      R"("receiver_run_id":"run-1","graph":{"backend":{"pid":41,"start_ticks":900},)"
      R"("receiver":{"pid":42,"start_ticks":901},"ring":{"device":1,"inode":2,"kind":"memfd"},)"
      R"("receiver_control":{"device":1,"inode":3,"kind":"control_seqpacket"},)"
      R"("receiver_telemetry":{"device":1,"inode":4,"kind":"telemetry_datagram"}},)"
      R"("capture_generation":null,"epoch":null,"exclusive_sequence":10,"produced_count":20,)"
      R"("delivered_through_sequence":9,"accepted_queue_drained":true,)"
      R"("prior_input_excluded":false},{"source_id":"src-1","output_id":"out-b",)"
      R"("kind":"raw_am824","receiver_run_id":"run-2","graph":{"transport":"rtc_owned_stream",)"
      R"("backend":{"pid":7,"start_ticks":70},"receiver":{"pid":7,"start_ticks":70},)"
      R"("receiver_control":{"device":9,"inode":10,"kind":"control_seqpacket"},)"
      R"("receiver_data":{"device":9,"inode":11,"kind":"data_stream"},)"
      R"("child_incarnation":[171,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},"capture_generation":3,)"
      R"("epoch":4,"exclusive_sequence":0,"produced_count":0,"delivered_through_sequence":0,)"
      R"("accepted_queue_drained":false,"prior_input_excluded":true}],"floors":[]})");

  // What is written reads back as the same graphs.
  auto node = common::parse_json_node(text);
  ASSERT_TRUE(node);
  const common::JsonNode& list = node->items[0];
  EXPECT_EQ(*read_input_graph(*list.items[0].find("graph")), InputGraph{pair});
  EXPECT_EQ(*read_input_graph(*list.items[1].find("graph")), InputGraph{runtime});
}

}  // namespace
}  // namespace logger
