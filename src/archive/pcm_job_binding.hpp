// Value builders of the PCM export job binding records: the job hold as an object value and the
// member "identity" that carries it in the documents assembled as values (the long PCM job and
// its current child). Pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "store/export_job.hpp"

namespace archive {

// {"job_id","ownership_token","request_sha256"} as an object value.
nlohmann::json job_hold_to_value(const store::JobHold& hold);
// Inserts "identity" = job_hold_to_value(hold) into the object value.
void put_identity_field(nlohmann::json& object, const store::JobHold& hold);

}  // namespace archive
