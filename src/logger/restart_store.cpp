// The recording runtime's durable records: the raw writer entry check. A raw floor is compared
// field by field with later floors of the same input, so only a floor whose identity and counts
// are coherent on their own may take part in those comparisons.
#include "logger/restart_store.hpp"

#include "common/ids.hpp"

namespace logger {

namespace {

// a + b <= limit without wrapping.
bool sum_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  return a <= limit && b <= limit - a;
}

}  // namespace

bool check_raw_writer_entry(const RtcRawFloor& f) {
  if (f.source_id.empty() || f.source_id.size() > 64) return false;
  if (!common::is_lower_hex_32(f.receiver_run_id)) return false;
  if (f.capture_generation == 0) return false;
  if (f.attach_operation_id == 0 || f.boundary_operation_id == 0 ||
      f.attach_operation_id == f.boundary_operation_id)
    return false;
  return sum_within(f.prefix.copied_records, f.prefix.parent_disposed_records,
                    f.cursor.accepted_records) &&
         sum_within(f.prefix.copied_payload_bytes, f.prefix.parent_disposed_payload_bytes,
                    f.cursor.accepted_payload_bytes);
}

}  // namespace logger
