#include "discovery/note.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(DiscoveryNote, InterfaceListMembersAndOrder) {
  std::vector<discovery::DiscoveryInterface> list{{"eth0", 7, ::inet_addr("192.168.10.20")},
                                                  {"lo", 1, ::inet_addr("127.0.0.1")}};
  const nlohmann::json json = discovery::interfaces_json(list);
  EXPECT_EQ(json.dump(), R"([{"address":"192.168.10.20","index":7,"name":"eth0"},)"
                         R"({"address":"127.0.0.1","index":1,"name":"lo"}])");
  EXPECT_EQ(discovery::interfaces_json({}).dump(), "[]");
}

TEST(DiscoveryNote, AnalysisOnlyNoteAddsNoPunctuation) {
  EXPECT_EQ(discovery::analysis_only_note("AM824"), "Analysis only: AM824");
  EXPECT_EQ(discovery::analysis_only_note("encoding is outside the PCM decoder profile"),
            "Analysis only: encoding is outside the PCM decoder profile");
}

}  // namespace
