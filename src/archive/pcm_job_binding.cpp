// Job hold values. The hold's texts are taken as they stand; their forms are the users' checks.
#include "archive/pcm_job_binding.hpp"

#include <nlohmann/json.hpp>

namespace archive {

nlohmann::json job_hold_to_value(const store::JobHold& hold) {
  return {{"job_id", hold.job_id},
          {"ownership_token", hold.ownership_token},
          {"request_sha256", hold.request_sha256}};
}

void put_identity_field(nlohmann::json& object, const store::JobHold& hold) {
  object["identity"] = job_hold_to_value(hold);
}

}  // namespace archive
