// Reading the output timing policy. An array without even its tag is an invalid length, unlike
// the other tagged records, which name their missing tag key.
#include "store/timing_policy.hpp"

namespace store {

std::expected<TimingPolicy, std::string> read_timing_policy(std::string_view text) {
  return common::read_json_text<TimingPolicy>(text);
}

}  // namespace store

namespace common {

ReadStatus JsonCodec<store::TimingPolicy>::read(const JsonNode& n, store::TimingPolicy& out) {
  if (n.is_array() && n.items.empty())
    return invalid_length(0, expectation_text(RecordForm::InternallyTagged, "TimingPolicy"), n);
  return store::read_tagged_variant(n, store::kTimingPolicyTags, out.variant);
}

}  // namespace common
