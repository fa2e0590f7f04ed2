// The storage policy list check. Ids compare byte for byte, so "A" and "a" are two sources.
#include "storage/source_policies.hpp"

#include <string_view>
#include <unordered_set>
#include <variant>

#include "common/error.hpp"

namespace storage {
namespace {

constexpr std::string_view kTooManyStoragePolicies =
    "at most 512 source storage policies are supported";
constexpr std::string_view kInvalidStoragePolicyIds =
    "source storage policies require unique exact source IDs (1\u201364 ASCII letters, digits, "
    "underscore or hyphen)";
constexpr std::string_view kInvalidRetentionHours = "source retention hours must be 1\u20138760";
constexpr std::string_view kInvalidMediaTarget =
    "completed media target must be null or 1\u20134294967295 MiB";

bool is_storage_policy_source_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStoragePolicySourceIdBytes) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_source_storage_policies(
    std::span<const store::Policy> policies) {
  if (policies.size() > kMaxStoragePolicies) return common::text_failure(kTooManyStoragePolicies);
  // At most 512 ids.
  std::unordered_set<std::string_view> seen;
  seen.reserve(policies.size());
  for (const store::Policy& policy : policies) {
    if (!is_storage_policy_source_id(policy.source_id) || !seen.insert(policy.source_id).second)
      return common::text_failure(kInvalidStoragePolicyIds);
    if (const auto* hours = std::get_if<store::StrictAge::Hours>(&policy.age.variant)) {
      if (hours->hours == 0 || hours->hours > kMaxRetentionHours)
        return common::text_failure(kInvalidRetentionHours);
    }
    if (policy.completed_media_target_mib && *policy.completed_media_target_mib == 0)
      return common::text_failure(kInvalidMediaTarget);
  }
  return {};
}

}  // namespace storage
