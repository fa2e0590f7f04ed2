// Media-link observation writers. The reader and the acceptance rules live with the stored record;
// this side only writes, so the list written back is always one the reader accepts again.
#include "media_link/observations.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "common/record.hpp"

namespace media_link {
namespace {

template <class T>
void write_optional(common::JsonWriter& w, const std::optional<T>& v) {
  common::JsonCodec<std::optional<T>>::write(w, v);
}

}  // namespace

common::IoResult<void> write_observation(common::JsonWriter& w, const store::Observation& o) {
  w.begin_object();
  w.key("interface_id").string(o.interface_id);
  w.key("ifindex");
  write_optional(w, o.ifindex);
  w.key("carrier_up");
  write_optional(w, o.carrier_up);
  w.key("administrative_up");
  write_optional(w, o.administrative_up);
  w.key("observed_monotonic_ns").u64(o.observed_monotonic_ns);
  w.key("clock");
  store::ClockIdentityCodec::write(w, o.clock);
  w.key("reason").string(o.reason);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_observations(common::JsonWriter& w,
                                          std::span<const store::Observation> observations) {
  w.begin_array();
  for (const store::Observation& o : observations) {
    if (auto written = write_observation(w, o); !written) return written;
  }
  w.end_array();
  return w.status();
}

nlohmann::json observations_json(std::span<const store::Observation> observations) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  (void)write_observations(w, observations);  // a string sink takes every write
  return *common::parse_json_value(text);     // our own text always parses
}

nlohmann::json canonical_links(const nlohmann::json& value) {
  return observations_json(store::sanitize_media_links(value));
}

}  // namespace media_link
