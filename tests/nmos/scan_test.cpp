// The Query API sender scan against the Query API double: the bounds that cut a scan short (300
// senders stop at 256, a page of 257 elements), pagination that loops back, a sender listed
// twice, the same sender under v1.3 and v1.2, and a flow the registry does not know.
#include "nmos/scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "server/runtime.hpp"
#include "support/query_api_double.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using nlohmann::json;

// The id the double gives its sender number n.
std::string double_sender_id(int n) {
  return fmt::format("1{:07x}-8d7b-4c1e-9a55-0d2b6f1e9a{:02x}", n, n % 256);
}

class NmosScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new test_support::QueryApiDouble(300);
    if (registry_->port() == 0) skip_ = "python3 could not run the Query API double";
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The double reset to serve `senders` senders, then the given commands.
  static void serve(int senders, const std::vector<json>& commands = {}) {
    registry_->command({{"op", "reset"}, {"count", senders}});
    for (const json& c : commands) registry_->command(c);
  }

  nmos::NmosResult<nmos::ScanResult> scan() {
    server::ServerRuntime runtime;
    auto client = nmos::http::make_client(runtime);
    if (!client) {
      ADD_FAILURE() << client.error();
      return nmos::nmos_failure(nmos::NmosError::Kind::Unreachable);
    }
    nmos::NmosSettings settings;
    settings.registry_url = registry_->origin();
    auto compiled = nmos::validate_settings(settings);
    EXPECT_TRUE(compiled && *compiled);
    auto config = std::make_shared<const nmos::NmosQueryConfig>(std::move(**compiled));
    std::optional<nmos::NmosResult<nmos::ScanResult>> out;
    boost::asio::co_spawn(runtime.io(), nmos::scan_senders(*client, config),
                          [&out](std::exception_ptr e, nmos::NmosResult<nmos::ScanResult> r) {
                            if (!e) out = std::move(r);
                          });
    runtime.io().run();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : nmos::nmos_failure(nmos::NmosError::Kind::Unreachable);
  }

  // The senders pages the scan asked for, by version.
  static std::vector<std::string> pages_read() {
    std::vector<std::string> out;
    for (const json& entry : registry_->log()) {
      const std::string path = entry["path"];
      if (path.ends_with("/senders")) out.push_back(path.substr(path.size() - 12, 4));
    }
    return out;
  }

  static inline test_support::QueryApiDouble* registry_ = nullptr;
  static inline std::string skip_;
};

TEST_F(NmosScan, BoundsPagingAndFailures) {
  struct Case {
    std::string name;
    int senders;
    std::vector<json> commands;
    std::string error;  // empty: the scan succeeds
    std::size_t streams = 0;
    bool truncated = false;
    std::size_t pages = 0;
  };
  // Sender 3 of the double is inactive and left out by the active-sender filter; the others are
  // listed in number order, 128 to a page, each page linking to the next older one (an empty
  // page after the last).
  const std::vector<Case> cases{
      {"300 senders stop at 256 with a page pending", 300, {}, "", 256, true, 2},
      {"199 active senders end at an empty third page", 200, {}, "", 199, false, 3},
      {"a page of 257 elements",
       300,
       {{{"op", "page_size"}, {"size", 257}}},
       "NMOS response exceeds the bounded resource limit",
       0,
       false,
       1},
      {"a page of 256 elements with a next page",
       300,
       {{{"op", "page_size"}, {"size", 256}}},
       "",
       256,
       true,
       1},
      {"an older-page link back to a page already read",
       3,
       {{{"op", "cyclic"}, {"on", true}}},
       "cyclic NMOS pagination",
       0,
       false,
       2},
      {"one sender listed twice",
       3,
       {{{"op", "duplicate"}, {"n", 1}}},
       "duplicate sender in Query API scan",
       0,
       false,
       2},
      {"a sender whose flow answers 404",
       3,
       {{{"op", "no_flow"}, {"n", 2}}},
       "NMOS endpoint returned HTTP 404; redirects are disabled",
       0,
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.senders, c.commands);
    auto result = scan();
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(nmos::format_nmos_error(result.error()), c.error);
    } else {
      ASSERT_TRUE(result) << nmos::format_nmos_error(result.error());
      EXPECT_EQ(result->streams.size(), c.streams);
      EXPECT_EQ(result->truncated, c.truncated);
      EXPECT_EQ(result->api_versions, std::vector<std::string>{"v1.3"});
    }
    EXPECT_EQ(pages_read().size(), c.pages);
  }
}

TEST_F(NmosScan, TruncationKeepsTheFirstSendersInPageOrder) {
  serve(300);
  auto result = scan();
  ASSERT_TRUE(result) << nmos::format_nmos_error(result.error());
  ASSERT_EQ(result->streams.size(), 256u);
  // The first 256 active senders: 1, 2 and 4 to 257.
  EXPECT_TRUE(result->streams.contains(double_sender_id(257)));
  EXPECT_FALSE(result->streams.contains(double_sender_id(258)));
  EXPECT_FALSE(result->streams.contains(double_sender_id(3)));
  std::vector<std::string> queries;
  for (const json& entry : registry_->log())
    if (entry["path"] == "/x-nmos/query/v1.3/senders") queries.push_back(entry["query"]);
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "subscription.active=true&paging.limit=128",
                         "subscription.active=true&paging.limit=128&paging.until=128:0"}));
}

TEST_F(NmosScan, SenderUnderBothVersionsIsListedOnceFromV13) {
  // v1.3 lists senders 1 and 2 (3 is inactive); v1.2 lists 1, 2 and 4.
  serve(4, {{{"op", "api"}, {"list", {"v1.0/", "v1.2/", "v1.3"}}},
            {{"op", "hide"}, {"api", "v1.3"}, {"n", 4}}});
  auto result = scan();
  ASSERT_TRUE(result) << nmos::format_nmos_error(result.error());
  EXPECT_EQ(result->api_versions, (std::vector<std::string>{"v1.3", "v1.2"}));
  EXPECT_FALSE(result->truncated);
  ASSERT_EQ(result->streams.size(), 3u);
  for (const auto& [n, version] :
       std::vector<std::pair<int, std::string>>{{1, "v1.3"}, {2, "v1.3"}, {4, "v1.2"}}) {
    const auto found = result->streams.find(double_sender_id(n));
    ASSERT_NE(found, result->streams.end()) << n;
    EXPECT_EQ(found->second.api_version, version) << n;
    EXPECT_TRUE(found->second.query_url.text().ends_with("/x-nmos/query/" + version + "/")) << n;
  }
  // Each version's collection (a page, then the empty older page) was read before the next.
  EXPECT_EQ(pages_read(), (std::vector<std::string>{"v1.3", "v1.3", "v1.2", "v1.2"}));

  // A sender listed twice under v1.2 alone is still a duplicate within that version.
  serve(4, {{{"op", "api"}, {"list", {"v1.2/", "v1.3/"}}},
            {{"op", "hide"}, {"api", "v1.3"}, {"n", 4}},
            {{"op", "duplicate"}, {"n", 4}}});
  auto duplicated = scan();
  ASSERT_FALSE(duplicated);
  EXPECT_EQ(nmos::format_nmos_error(duplicated.error()), "duplicate sender in Query API scan");
}

}  // namespace
