// The per-source recording quota list check: its bound, the id rule and uniqueness.
#include "recording_quota/settings.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace recording_quota {
namespace {

constexpr const char* kQuotaIdsRule =
    "recording quotas require unique exact source IDs (1\u201364 ASCII letters, digits, "
    "underscore or hyphen)";

std::vector<SourcePolicy> quota_sources(std::initializer_list<std::string> ids) {
  std::vector<SourcePolicy> out;
  for (const std::string& id : ids) out.push_back({id, std::nullopt});
  return out;
}

TEST(QuotaSettingsCheck, SourceIds) {
  struct Case {
    std::vector<SourcePolicy> sources;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {quota_sources({"a", "B", "a_b-9", std::string(64, 'x')}), true},
      {quota_sources({"a", "A"}), true},  // exact comparison: two sources
      {quota_sources({""}), false},
      {quota_sources({std::string(65, 'x')}), false},
      {quota_sources({"a b"}), false},
      {quota_sources({"a.b"}), false},
      {quota_sources({"caf\xc3\xa9"}), false},
      {quota_sources({"a", "b", "a"}), false},
  };
  for (const auto& c : cases) {
    auto r = validate_quota_settings(c.sources);
    EXPECT_EQ(r.has_value(), c.ok) << (c.sources.empty() ? "" : c.sources.back().source_id);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), kQuotaIdsRule);
    }
  }
}

TEST(QuotaSettingsCheck, AtMost512Sources) {
  std::vector<SourcePolicy> sources;
  for (int i = 0; i < 512; ++i) sources.push_back({fmt::format("s{}", i), 1});
  EXPECT_TRUE(validate_quota_settings(sources));
  sources.push_back({"", 1});  // the count is checked before the ids
  auto r = validate_quota_settings(sources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "at most 512 recording quota sources are supported");
}

}  // namespace
}  // namespace recording_quota
