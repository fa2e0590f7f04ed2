// The process entry's pieces that run in-process: the fleet node command forms, failure
// renderings and the exit status.
#include "server/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using Args = std::vector<std::string>;

std::string fleet_error(const std::vector<std::string>& args) {
  auto parsed = parse_fleet_node_command(args);
  EXPECT_FALSE(parsed);
  return parsed ? std::string("<parsed>") : parsed.error();
}

TEST(FleetNodeCommand, FormsAndOptionChecks) {
  EXPECT_EQ(fleet_error({}), kFleetNodeUsage);
  EXPECT_EQ(fleet_error({"enroll"}), kFleetNodeUsage);
  EXPECT_EQ(fleet_error({"--help", "x"}), kFleetNodeUsage);
  EXPECT_EQ(fleet_error({"INIT", "--state-dir", "/s"}), kFleetNodeUsage);
  EXPECT_EQ(fleet_error({"init"}), "--state-dir is required");
  EXPECT_EQ(fleet_error({"init", "--node-id", "n"}), "--state-dir is required");
  EXPECT_EQ(fleet_error({"init", "--state-dir"}), "Fleet node setup option requires a value");
  EXPECT_EQ(fleet_error({"descriptor", "--node-id", "n"}),
            "Unknown or duplicate Fleet node setup option");
  EXPECT_EQ(fleet_error({"descriptor", "--state-dir", "/a", "--state-dir", "/b"}),
            "Unknown or duplicate Fleet node setup option");
  // The name is checked before the missing value.
  EXPECT_EQ(fleet_error({"descriptor", "--bogus"}), "Unknown or duplicate Fleet node setup option");
  EXPECT_EQ(fleet_error({"import-offer", "--state-dir", "/s"}), "--controller is required");
  EXPECT_EQ(fleet_error({"import-offer", "--state-dir", "/s", "--controller", "https://h:1"}),
            "--offer-file is required");
  EXPECT_EQ(fleet_error({"import-offer", "--offer-file", "/o", "--controller", "c"}),
            "--state-dir is required");
  for (const char* word : {"Yes", "true", "", "--help"}) {
    EXPECT_EQ(fleet_error({"import-offer", "--state-dir", "/s", "--controller", "c", "--offer-file",
                           "/o", "--replace-pending", word}),
              "--replace-pending must be yes or no");
  }
}

TEST(FleetNodeCommand, AcceptedRequests) {
  auto init =
      parse_fleet_node_command(Args{"init", "--node-id", "--state-dir", "--state-dir", "/s"});
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->command, FleetNodeCommand::Init);
  EXPECT_EQ(init->state_dir, "/s");
  EXPECT_EQ(init->node_id, "--state-dir");

  auto offer =
      parse_fleet_node_command(Args{"import-offer", "--replace-pending", "yes", "--offer-file",
                                    "/o", "--controller", "https://h:1", "--state-dir", "/s"});
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->command, FleetNodeCommand::ImportOffer);
  EXPECT_EQ(offer->controller, "https://h:1");
  EXPECT_EQ(offer->offer_file, "/o");
  EXPECT_TRUE(offer->replace_pending);
  EXPECT_FALSE(parse_fleet_node_command(Args{"import-offer", "--offer-file", "/o", "--controller",
                                             "c", "--state-dir", "/s"})
                   ->replace_pending);
}

TEST(FleetNodeCommand, UsageTexts) {
  EXPECT_EQ(kFleetNodeUsage.size(), 622u);
  EXPECT_TRUE(kFleetNodeUsage.starts_with(
      "Usage: tolvane-monitor fleet-node init --state-dir NEW_ABSOLUTE_PRIVATE_DIRECTORY "
      "[--node-id ID]\n       tolvane-monitor fleet-node descriptor --state-dir DIRECTORY\n"));
  EXPECT_FALSE(kFleetNodeUsage.ends_with("\n"));
  EXPECT_EQ(kRecoveryUsage.size(), 1799u);
  EXPECT_TRUE(kRecoveryUsage.starts_with(
      "Offline recovery (stop the monitor first):\n  tolvane-monitor backup --data-dir DIR "));
  EXPECT_TRUE(
      kRecoveryUsage.ends_with("Review and explicitly save future settings before "
                               "reactivation."));
}

TEST(ProcessFailure, Renderings) {
  Failure message(std::string("say \"no\"\nnow"));
  EXPECT_EQ(message.message(), "say \"no\"\nnow");
  EXPECT_EQ(message.diagnostic(), R"("say \"no\"\nnow")");
  Failure io(common::would_block_error("another monitor owns this runtime directory"));
  EXPECT_EQ(io.message(), "another monitor owns this runtime directory");
  EXPECT_EQ(io.diagnostic(),
            R"(Custom { kind: WouldBlock, error: "another monitor owns this runtime directory" })");
}

TEST(ProcessFailure, VolumeFullStatusesOnlyAfterAFailedServerRun) {
  // Reads the flags before any test sets them, then sets them for the rest of this process.
  EXPECT_EQ(finish({}, true), 0);
  ASSERT_FALSE(volume_full_seen());
  note_volume_full_seen();
  EXPECT_EQ(finish(std::unexpected(Failure(std::string("x"))), true), 74);
  EXPECT_EQ(finish({}, true), 0);
  note_volume_full_marker_written();
  EXPECT_EQ(finish(std::unexpected(Failure(std::string("x"))), true), 75);
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish(std::unexpected(Failure(std::string("x"))), false), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: \"x\"\n");
}

}  // namespace
}  // namespace server
