// Lookups over the status model's records.
#include "model/status.hpp"

#include <cstdio>
#include <cstdlib>

namespace model {

void construction_fault(std::string_view what) {
  std::fprintf(stderr, "status model internal fault: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

AlarmDetector* find_native_detector(NativeSourceModel& source, std::string_view alarm_id) {
  if (source.stream_detector.alarm_id == alarm_id) return &source.stream_detector;
  for (auto* list : {&source.silence_detectors, &source.near_full_scale_detectors,
                     &source.live_analysis_detectors}) {
    for (AlarmDetector& detector : *list)
      if (detector.alarm_id == alarm_id) return &detector;
  }
  for (auto& [id, programme] : source.programmes) {
    for (AlarmDetector& detector : programme.detectors)
      if (detector.alarm_id == alarm_id) return &detector;
  }
  for (AlarmDetector& detector : source.legs)
    if (detector.alarm_id == alarm_id) return &detector;
  return nullptr;
}

}  // namespace model
