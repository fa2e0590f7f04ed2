// PCM source binding and retention stamp. The stamp is the segment's Ownership record, so the
// recorder's reader of it reads back exactly what is written here.
#include "model/pcm_binding.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/counters.hpp"
#include "common/record.hpp"
#include "store/segment_ownership.hpp"

namespace model {

void write_pcm_source_binding_value(common::JsonWriter& w, const PcmSourceBinding& b) {
  w.begin_object();
  w.key("output").string("whole_source_pcm");
  w.key("source_id").string(b.source_id);
  w.key("engine_run").string(b.engine_run);
  w.key("pcm_epoch");
  common::write_decimal_u64_string(w, b.pcm_epoch);
  w.key("format").string(b.is_l24 ? "L24" : "L16");
  w.key("sample_rate").u64(b.sample_rate);
  w.key("channels").u64(b.channels);
  w.key("coordinates").begin_object();
  if (!b.coordinates) {
    w.key("kind").string("local_delivery");
  } else {
    const SourceTicks& t = *b.coordinates;
    w.key("kind").string("source_ticks");
    w.key("binding_id").string(t.binding_id);
    w.key("declaration_revision");
    common::write_decimal_u64_string(w, t.declaration_revision);
    w.key("timing_epoch");
    common::write_decimal_u64_string(w, t.timing_epoch);
    w.key("ssrc").u64(t.ssrc);
    w.key("payload_type").u64(t.payload_type);
  }
  w.end_object();
  w.end_object();
}

common::IoResult<void> write_pcm_source_binding(common::JsonWriter& w, std::string_view name,
                                                const PcmSourceBinding& binding) {
  w.key(name);
  write_pcm_source_binding_value(w, binding);
  return w.status();
}

AudioFileIdentity audio_file_identity(const struct stat& st) {
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec),
          .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          .ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec),
          .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

nlohmann::json retention_stamp(std::optional<std::string_view> owner,
                               const AudioFileIdentity& file) {
  if (!owner) return nullptr;
  return retention_stamp_for(*owner, file);
}

nlohmann::json retention_stamp_for(std::string_view owner, const AudioFileIdentity& file) {
  store::Ownership stamp;
  stamp.owner = std::string(owner);
  stamp.completed_unix_ms = static_cast<std::uint64_t>(common::wall_clock_unix_ms());
  stamp.audio_dev = file.dev;
  stamp.audio_ino = file.ino;
  stamp.audio_mtime = file.mtime;
  stamp.audio_mtime_nsec = file.mtime_nsec;
  stamp.audio_ctime = file.ctime;
  stamp.audio_ctime_nsec = file.ctime_nsec;
  return common::to_json_value(stamp);
}

}  // namespace model
