// Software input and encoded commit checks of the recording runtime. The list bounds come first
// so that a hostile receipt costs at most 1024 checks of each kind.
#include "logger/schedule_flush.hpp"

#include "common/ids.hpp"

namespace logger {

namespace {

bool is_hex_digit_any_case(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_segment_identifier(std::string_view text) {
  bool nonzero = false;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
        continue;
      }
      if (!is_hex_digit_any_case(c)) return false;
      nonzero = nonzero || c != '0';
    }
    return nonzero;
  }
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_hex_digit_any_case(c)) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

}  // namespace

bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool check_software_input(const SoftwareFloor& f) {
  if (!common::is_valid_source_id(f.source_id)) return false;
  if (f.producer_run_id.empty() || f.producer_run_id.size() > 256) return false;
  if (!common::is_lower_hex_32(f.registration_id) || !common::is_lower_hex_32(f.attempt_id) ||
      !common::is_lower_hex_32(f.writer_session_id))
    return false;
  if (f.session_id && !common::is_lower_hex_32(*f.session_id)) return false;
  if (f.configured_revision == 0 || f.fetch_epoch == 0 || f.request_id == 0 ||
      f.settings_generation == 0)
    return false;
  return f.settled_blocks <= f.accepted_blocks;
}

bool check_encoded_commit(const EncodedCommit& c) {
  if (!is_segment_identifier(c.segment_id)) return false;
  if (!common::is_lower_hex_32(c.attempt_id) || !common::is_lower_hex_32(c.writer_session_id) ||
      !common::is_lower_hex_32(c.registration_id))
    return false;
  if (c.configured_revision == 0 || c.fetch_epoch == 0) return false;
  if (c.producer_run_id.empty() || c.producer_run_id.size() > 256) return false;
  if (!is_lower_hex_64(c.manifest_sha256)) return false;
  if (c.original_bytes == 0 || c.units == 0) return false;
  return c.exclusive_ordinal >= c.first_ordinal && c.exclusive_ordinal - c.first_ordinal == c.units;
}

bool check_encoded_output_totals(const EncodedOutputCommit& e) {
  return e.segments != 0 && e.total_original_bytes >= e.commit.original_bytes &&
         e.total_units >= e.commit.units && is_lower_hex_64(e.chain_sha256);
}

bool check_schedule_flush(std::span<const SoftwareFloor> floors,
                          std::span<const EncodedOutputCommit> commits) {
  if (floors.size() > kMaxScheduleFlushEntries || commits.size() > kMaxScheduleFlushEntries)
    return false;
  for (const SoftwareFloor& f : floors)
    if (!check_software_input(f)) return false;
  for (const EncodedOutputCommit& e : commits)
    if (!check_encoded_commit(e.commit) || !check_encoded_output_totals(e)) return false;
  return true;
}

}  // namespace logger
