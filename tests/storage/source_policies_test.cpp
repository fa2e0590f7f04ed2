// The storage policy list check: its bounds, the order in which its rules answer, its texts.
#include "storage/source_policies.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace storage {
namespace {

using store::Policy;
using store::StrictAge;

constexpr const char* kTooMany = "at most 512 source storage policies are supported";
constexpr const char* kBadIds =
    "source storage policies require unique exact source IDs (1\u201364 ASCII letters, digits, "
    "underscore or hyphen)";
constexpr const char* kBadHours = "source retention hours must be 1\u20138760";
constexpr const char* kBadTarget = "completed media target must be null or 1\u20134294967295 MiB";

Policy policy(std::string id, StrictAge age = {}, std::optional<std::uint32_t> target = {}) {
  return Policy{std::move(id), age, target};
}

std::string outcome(const std::vector<Policy>& list) {
  auto checked = validate_source_storage_policies(list);
  return checked ? std::string("ok") : checked.error();
}

TEST(StorageSourcePolicies, RulesInListOrder) {
  const StrictAge zero_hours{StrictAge::Hours{0}};
  struct Case {
    const char* name;
    std::vector<Policy> list;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", {}, "ok"},
      {"longest id", {policy(std::string(64, 'x'))}, "ok"},
      {"id too long", {policy(std::string(65, 'x'))}, kBadIds},
      {"empty id", {policy("")}, kBadIds},
      {"full stop", {policy("a.b")}, kBadIds},
      {"non-ASCII", {policy("caf\u00e9")}, kBadIds},
      {"case differs", {policy("A"), policy("a")}, "ok"},
      {"repeated", {policy("a-1"), policy("a_1"), policy("a-1")}, kBadIds},
      {"hours 8761", {policy("a", StrictAge{StrictAge::Hours{8761}})}, kBadHours},
      {"hours 8760 and disabled",
       {policy("a", StrictAge{StrictAge::Hours{8760}}),
        policy("b", StrictAge{StrictAge::Disabled{}})},
       "ok"},
      {"target 0", {policy("a", {}, 0)}, kBadTarget},
      {"target max", {policy("a", {}, 4294967295u)}, "ok"},
      // Entry by entry: the first entry's age answers before the second entry's repeat.
      {"earlier entry first", {policy("a", zero_hours), policy("a")}, kBadHours},
      {"repeat before a later age", {policy("a"), policy("a", zero_hours)}, kBadIds},
      {"id before the age of one entry", {policy("", zero_hours, 0)}, kBadIds},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.list), c.expected) << c.name;
}

TEST(StorageSourcePolicies, AtMost512) {
  std::vector<Policy> list;
  for (int i = 0; i < 512; ++i) list.push_back(policy(fmt::format("s{}", i)));
  EXPECT_EQ(outcome(list), "ok");
  list.push_back(policy(""));
  // The count is checked before any entry.
  EXPECT_EQ(outcome(list), kTooMany);
}

}  // namespace
}  // namespace storage
