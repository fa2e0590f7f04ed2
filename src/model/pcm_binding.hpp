// Two small records of recorded PCM: the binding that names the whole-source PCM stream a piece
// of audio was cut from (source, engine run, PCM epoch, format, and how its sample positions map
// to source time), and the retention stamp that records who completed a retained audio file and
// the file's identity at completion. Plain values and pure writers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace model {

// Sample positions counted in the sender's RTP ticks under one timing declaration.
struct SourceTicks {
  std::string binding_id;
  std::uint64_t declaration_revision = 0;
  std::uint64_t timing_epoch = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;

  bool operator==(const SourceTicks&) const = default;
};

struct PcmSourceBinding {
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  bool is_l24 = false;  // "L24", else "L16"
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<SourceTicks> coordinates;  // none: positions are local delivery positions

  bool operator==(const PcmSourceBinding&) const = default;
};

// Writes name:{"output":"whole_source_pcm","source_id",..,"coordinates":{..}} into the object
// open on w (the writer places the comma). Fails only when the writer's sink refuses.
common::IoResult<void> write_pcm_source_binding(common::JsonWriter& w, std::string_view name,
                                                const PcmSourceBinding& binding);
// The binding's object alone, as the value of whatever w is writing.
void write_pcm_source_binding_value(common::JsonWriter& w, const PcmSourceBinding& binding);

// The status of a retained audio file that the stamp records. Device numbers are 64-bit.
struct AudioFileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime = 0;
  std::int64_t ctime_nsec = 0;

  bool operator==(const AudioFileIdentity&) const = default;
};

AudioFileIdentity audio_file_identity(const struct stat& st);

// null when the owner is absent, else retention_stamp_for.
nlohmann::json retention_stamp(std::optional<std::string_view> owner,
                               const AudioFileIdentity& file);
// {"audio_ctime",..,"owner"}: the owner, the wall clock now in Unix milliseconds (0 before 1970)
// and the file's identity; an object value, so its members come out sorted by name.
nlohmann::json retention_stamp_for(std::string_view owner, const AudioFileIdentity& file);

}  // namespace model
