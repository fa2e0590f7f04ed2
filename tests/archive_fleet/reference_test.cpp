#include "archive_fleet/reference.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/monitoring_references.hpp"
#include "support/run_program.hpp"

namespace archive_fleet {
namespace {

// Every committed case, framing edges included, equals the digest python's hashlib computed.
TEST(MonitoringReference, EqualsTheCommittedHashlibDigests) {
  const nlohmann::json& cases = test_support::monitoring_reference_cases();
  ASSERT_GE(cases.size(), 10u);
  for (const nlohmann::json& c : cases) {
    std::vector<std::string> parts = c.at("parts").get<std::vector<std::string>>();
    std::vector<std::string_view> views(parts.begin(), parts.end());
    EXPECT_EQ(monitoring_reference_digest(c.at("seed").get<std::string>(),
                                          c.at("label").get<std::string>(), views),
              c.at("digest").get<std::string>())
        << c.at("name");
  }
}

// The committed file is what its generator writes today.
TEST(MonitoringReference, CommittedFileMatchesItsGenerator) {
  const std::string dir = std::string(TOLVANE_FIXTURES_DIR) + "/model";
  const test_support::ProgramOutput out =
      test_support::run_program({"python3", dir + "/monitoring_references.gen.py"});
  if (out.status != 0) GTEST_SKIP() << "python3 is not available";
  std::ifstream in(test_support::monitoring_references_path());
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(out.out, committed.str());
}

TEST(MonitoringReference, LengthPrefixSeparatesParts) {
  const std::string seed = "0123456789abcdef0123456789abcdef";
  EXPECT_NE(monitoring_reference_digest(seed, "alarm", {"ab", "c"}),
            monitoring_reference_digest(seed, "alarm", {"a", "bc"}));
  EXPECT_NE(monitoring_reference_digest(seed, "alarm", {"x"}),
            monitoring_reference_digest(seed, "alarmx", {}));
  EXPECT_EQ(native_monitoring_reference(seed, "studio-a"),
            test_support::golden_reference("native studio-a node a"));
  EXPECT_EQ(kMonitoringReferenceTag.size(), 37u);
}

}  // namespace
}  // namespace archive_fleet
