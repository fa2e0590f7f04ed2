// Source format snapshots. A binding rebuilt with equal contents is a different binding: the
// shared objects are compared by identity, because a stop or retirement raised on the new
// objects would never reach work done against the old ones.
#include "model/source_format.hpp"

#include <algorithm>

#include "common/error.hpp"

namespace model {
namespace {

constexpr std::string_view kGeometryRetiredOrChanged =
    "original commit geometry source retired or changed";
constexpr std::uint32_t kDecodedPcmUnit = 1;
constexpr std::uint32_t kPackedUnit = 32;

// A missing shared object reads as the unsafe state: retired, stopped, not running.
bool binding_live(const rtc::CaptureSourceBinding& binding) {
  if (!binding.retire_flag || binding.retire_flag->load(std::memory_order_acquire)) return false;
  if (!binding.owner_state ||
      binding.owner_state->load(std::memory_order_acquire) != rtc::kOwnerRunning)
    return false;
  return std::ranges::none_of(binding.stop_flags, [](const common::SharedStopFlag& flag) {
    return !flag || flag->is_set();
  });
}

}  // namespace

std::uint32_t commit_geometry_unit(const config::SourceConfig& source) {
  const bool decoded_pcm = !source.analysis && !source.input_encoding;
  return decoded_pcm ? kDecodedPcmUnit : kPackedUnit;
}

std::expected<std::uint32_t, std::string> check_commit_geometry(
    const rtc::CaptureSourceBinding& binding) {
  const rtc::CapturePublication& publication = binding.publication;
  if (!binding_live(binding) || !publication.generation ||
      publication.generation->load(std::memory_order_acquire) != publication.published_generation)
    return common::text_failure(kGeometryRetiredOrChanged);
  return commit_geometry_unit(binding.settings);
}

SourceFormatSnapshot clone_source_format(const rtc::CaptureSourceBinding& binding) {
  return SourceFormatSnapshot{.identity = binding.identity,
                              .format = binding.format,
                              .publication_name = binding.publication.name,
                              .publication_key = binding.publication.key,
                              .publication_number = binding.publication.number,
                              .owner_state = binding.owner_state,
                              .owner_value = binding.owner_value,
                              .stop_flags = binding.stop_flags,
                              .publication_generation = binding.publication.generation,
                              .retire_flag = binding.retire_flag,
                              .unit = commit_geometry_unit(binding.settings),
                              .counter = binding.counter};
}

bool source_format_equals(const SourceFormatSnapshot& snapshot,
                          const rtc::CaptureSourceBinding& binding) {
  return snapshot.unit == commit_geometry_unit(binding.settings) &&
         snapshot.identity == binding.identity && snapshot.format == binding.format &&
         snapshot.owner_state == binding.owner_state &&
         snapshot.owner_value == binding.owner_value && snapshot.stop_flags == binding.stop_flags &&
         snapshot.publication_generation == binding.publication.generation &&
         snapshot.retire_flag == binding.retire_flag && binding.counter >= snapshot.counter;
}

}  // namespace model
