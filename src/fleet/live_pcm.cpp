// Live PCM frame headers. The check runs in a fixed order and stops at the first failure.
#include "fleet/live_pcm.hpp"

#include "common/counters.hpp"
#include "common/json.hpp"

namespace fleet {

bool pcm_header_matches(const PcmBinding& binding, const Header& header,
                        std::size_t payload_length) {
  if (header.schema_version != 1) return false;
  if (header.grant_id != binding.grant_id || header.binding_digest != binding.binding_digest)
    return false;
  if (header.age_upper_ms > kMaxAgeUpperMs) return false;
  if (header.credit == 0) return false;
  if (header.generation != binding.generation) return false;
  const std::size_t blocks = header.sequences.size();
  if (blocks < 1 || blocks > kMaxPcmBlocks) return false;
  for (std::size_t i = 0; i < blocks; ++i) {
    if (header.sequences[i] == 0) return false;
    if (i > 0 && header.sequences[i] <= header.sequences[i - 1]) return false;
  }
  if (payload_length > kMaxPcmPayloadBytes) return false;
  return binding.block_bytes != 0 && payload_length / blocks == binding.block_bytes &&
         payload_length % blocks == 0;
}

std::string write_header(const Header& header) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("schema_version").u64(header.schema_version);
  w.key("grant_id").string(header.grant_id);
  w.key("binding_digest").string(header.binding_digest);
  w.key("generation");
  common::write_decimal_u64_string(w, header.generation);
  w.key("credit");
  common::write_decimal_u64_string(w, header.credit);
  w.key("age_upper_ms").u64(header.age_upper_ms);
  w.key("sequences").begin_array();
  for (std::uint64_t sequence : header.sequences) common::write_decimal_u64_string(w, sequence);
  w.end_array();
  w.key("dropped");
  common::write_decimal_u64_string(w, header.dropped);
  w.key("discontinuity").boolean(header.discontinuity);
  w.end_object();
  return out;
}

}  // namespace fleet
