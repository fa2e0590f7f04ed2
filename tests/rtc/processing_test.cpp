// The "processing" member of the node-roles document: the desired and start-up values, whether
// a restart is needed (an absent transport differs from an explicit "packet"), and the layout a
// processing engine reports.
#include "rtc/processing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rtc {
namespace {

using node_roles::ProcessingTransport;

TEST(RtcProcessingView, RestartRequiredTable) {
  struct Case {
    const char* name;
    std::uint16_t startup_workers;
    std::optional<ProcessingTransport> startup_transport;
    std::uint16_t desired_workers;
    std::optional<ProcessingTransport> desired_transport;
    const char* desired_word;
    const char* startup_word;
    bool restart;
  };
  const Case cases[] = {
      {"both absent", 0, std::nullopt, 0, std::nullopt, "packet", "packet", false},
      {"absent against explicit packet", 4, ProcessingTransport::Packet, 4, std::nullopt,
       "packet", "packet", true},
      {"explicit packet against absent", 4, std::nullopt, 4, ProcessingTransport::Packet,
       "packet", "packet", true},
      {"same udp", 2, ProcessingTransport::Udp, 2, ProcessingTransport::Udp, "udp", "udp", false},
      {"worker count differs", 2, ProcessingTransport::Udp, 3, ProcessingTransport::Udp, "udp",
       "udp", true},
      {"transport differs", 2, ProcessingTransport::Udp, 2, ProcessingTransport::Packet, "packet",
       "udp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcessingState state;
    state.startup_requested_workers = c.startup_workers;
    state.startup_requested_transport = c.startup_transport;
    const nlohmann::json view = processing_view(state, c.desired_workers, c.desired_transport);
    EXPECT_EQ(view["desired_workers"], c.desired_workers);
    EXPECT_EQ(view["startup_requested_workers"], c.startup_workers);
    EXPECT_EQ(view["desired_transport"], c.desired_word);
    EXPECT_EQ(view["startup_requested_transport"], c.startup_word);
    EXPECT_EQ(view["transport_explicit"], c.desired_transport.has_value());
    EXPECT_EQ(view["startup_transport_explicit"], c.startup_transport.has_value());
    EXPECT_EQ(view["restart_required"], c.restart);
    EXPECT_TRUE(view["effective"].is_null());
    EXPECT_EQ(view["minimum"], 0);
    EXPECT_EQ(view["maximum"], 256);
  }
}

TEST(RtcProcessingView, EffectiveLayoutAndKeyOrder) {
  EngineProcessingState state;
  state.effective = EffectiveProcessing{42, 1, 2, 3, 4, 5, ProcessingTransport::Packet};
  const nlohmann::json view = processing_view(state, 0, std::nullopt);
  EXPECT_EQ(view["effective"],
            nlohmann::json::parse(R"({"pid":42,"processing_workers":5,"processing_transport":
              "packet","media_io_threads":1,"packet_io_threads":2,"packet_sockets":3,
              "packet_mmaps":4})"));
  // A value tree: members leave in ascending key order.
  const std::string text = view.dump();
  EXPECT_LT(text.find("\"desired_transport\""), text.find("\"desired_workers\""));
  EXPECT_LT(text.find("\"restart_required\""), text.find("\"scope\""));
}

}  // namespace
}  // namespace rtc
