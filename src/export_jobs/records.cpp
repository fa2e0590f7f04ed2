// PCM export records. Counters are canonical decimal strings; digests and references are taken
// as given (their forms are checked where the records are made).
#include "export_jobs/records.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace export_jobs {
namespace {

constexpr std::array<std::string_view, 4> kPieceMemberWords{"a0", "survivor", "a1", "single"};

nlohmann::json run_member_value(const RunMember& m) {
  return {{"recording_ref", m.recording_ref},
          {"frames", common::decimal_u64_string_value(m.frames)},
          {"original_bytes", common::decimal_u64_string_value(m.original_bytes)}};
}

}  // namespace

void write_pcm_context(common::JsonWriter& w, const PcmContext& c) {
  w.begin_object();
  w.key("context_sha256").string(c.context_sha256);
  w.key("manifest_sha256").string(c.manifest_sha256);
  w.key("wav_sha256").string(c.wav_sha256);
  w.key("domain");
  model::write_pcm_source_binding_value(w, c.domain);
  w.key("source_ticks");
  common::write_start_end_range(w, c.source_ticks.start, c.source_ticks.end);
  w.key("file_frame_offset");
  common::write_decimal_u64_string(w, c.file_frame_offset);
  w.key("original_container_bytes");
  common::write_decimal_u64_string(w, c.original_container_bytes);
  w.key("discontinuity_at_start").boolean(c.discontinuity_at_start);
  w.end_object();
}

common::IoResult<void> write_pieces_member(common::JsonWriter& w,
                                           std::span<const FinitePcmPiece> pieces) {
  w.key("pieces").begin_array();
  for (const FinitePcmPiece& p : pieces) {
    w.begin_object();
    w.key("original_span");
    write_pcm_context(w, p.original_span);
    w.key("original_container_bytes");
    common::write_decimal_u64_string(w, p.original_container_bytes);
    w.key("axis");
    common::write_start_end_range(w, p.span.start, p.span.end);
    w.key("member").string(kPieceMemberWords[static_cast<std::size_t>(p.member)]);
    w.key("manifest_sha256").string(p.manifest_sha256);
    w.key("wav_sha256").string(p.wav_sha256);
    w.key("context_sha256").string(p.context_sha256);
    w.key("file_frame_offset");
    common::write_decimal_u64_string(w, p.file_frame_offset);
    w.key("frames");
    common::write_decimal_u64_string(w, p.frames);
    w.key("source_domain");
    model::write_pcm_source_binding_value(w, p.source_domain);
    w.key("source_ticks");
    common::write_start_end_range(w, p.source_ticks.start, p.source_ticks.end);
    w.end_object();
  }
  w.end_array();
  return w.status();
}

nlohmann::json run_value(const Run& r) {
  nlohmann::json members = nlohmann::json::array();
  for (const RunMember& m : r.members) members.push_back(run_member_value(m));
  return {{"run_ref", r.run_ref},
          {"definition_digest", r.definition_digest},
          {"source_ref", r.source_ref},
          {"programme_ref",
           r.programme_ref ? nlohmann::json(*r.programme_ref) : nlohmann::json(nullptr)},
          {"origin", r.software_listener ? "software_listener" : "native_receiver"},
          {"pcm_format", r.is_l24 ? "L24" : "L16"},
          {"channels", r.channels},
          {"sample_rate", r.sample_rate},
          {"members", std::move(members)},
          {"total_frames", common::decimal_u64_string_value(r.total_frames)},
          {"original_bytes", common::decimal_u64_string_value(r.original_bytes)}};
}

void insert_runs_value(nlohmann::json& object, std::span<const Run> runs) {
  nlohmann::json list = nlohmann::json::array();
  for (const Run& run : runs) list.push_back(run_value(run));
  object["runs"] = std::move(list);
}

}  // namespace export_jobs
