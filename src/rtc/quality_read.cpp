// Detector tuples. The programme is written with all five of its members, so two sources whose
// programmes differ only in the source's channel count have different tuples.
#include "rtc/quality_read.hpp"

namespace rtc {

void write_detector_tuples(common::JsonWriter& w, std::span<const DetectorTuple> tuples) {
  w.begin_array();
  for (const DetectorTuple& tuple : tuples) {
    w.begin_array();
    w.string(tuple.alarm_id);
    w.string(tuple.kind);
    if (tuple.channel)
      w.u64(*tuple.channel);
    else
      w.null();
    if (tuple.programme)
      common::write_programme_json(w, *tuple.programme);
    else
      w.null();
    w.boolean(tuple.disabled);
    w.end_array();
  }
  w.end_array();
}

}  // namespace rtc
