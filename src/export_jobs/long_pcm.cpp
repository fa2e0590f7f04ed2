// Writers of the long PCM export's members.
#include "export_jobs/long_pcm.hpp"

namespace export_jobs {

void members_to_value(nlohmann::json& object, std::span<const LongPcmMember> members) {
  nlohmann::json list = nlohmann::json::array();
  for (const LongPcmMember& m : members) list.push_back(common::to_json_value(m));
  object["members"] = std::move(list);
}

common::IoResult<void> write_members_field(common::JsonWriter& w,
                                           std::span<const LongPcmMember> members) {
  w.key("members").begin_array();
  for (const LongPcmMember& m : members) common::write_record(w, m);
  w.end_array();
  return w.status();
}

}  // namespace export_jobs
