// The per-source quota list check. Ids are compared byte for byte, so "A" and "a" are two sources.
#include "recording_quota/settings.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace recording_quota {
namespace {

constexpr std::string_view kTooManyQuotaSources =
    "at most 512 recording quota sources are supported";
constexpr std::string_view kInvalidQuotaSourceIds =
    "recording quotas require unique exact source IDs (1\u201364 ASCII letters, digits, underscore "
    "or hyphen)";

bool is_quota_source_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxQuotaSourceIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::expected<void, std::string> validate_quota_settings(std::span<const SourcePolicy> sources) {
  if (sources.size() > kMaxQuotaSources) return common::text_failure(kTooManyQuotaSources);
  // At most 512 ids: a sorted copy finds a repeat in n log n.
  std::vector<std::string_view> seen;
  seen.reserve(sources.size());
  for (const SourcePolicy& source : sources) {
    if (!is_quota_source_id(source.source_id)) return common::text_failure(kInvalidQuotaSourceIds);
    seen.push_back(source.source_id);
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
    return common::text_failure(kInvalidQuotaSourceIds);
  return {};
}

}  // namespace recording_quota
