// The fixed answers of the audit receipt waits. Built as value trees, so their members leave in
// ascending byte order.
#include "server/audit.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace server {

namespace {

common::JsonResponse not_persisted_answer(bool applied, std::string_view text) {
  nlohmann::json body = nlohmann::json::object();
  body["applied"] = applied;
  body["error"] = text;
  body["persisted"] = false;
  return {503, common::dump_json_value(body)};
}

}  // namespace

common::JsonResponse audit_persisted_answer() {
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["persisted"] = true;
  return {200, common::dump_json_value(body)};
}

common::JsonResponse applied_not_persisted_answer() {
  return not_persisted_answer(true, kAppliedNotPersisted);
}

common::JsonResponse preceding_audit_refusal() {
  return not_persisted_answer(false, kPrecedingAuditUnavailable);
}

}  // namespace server
