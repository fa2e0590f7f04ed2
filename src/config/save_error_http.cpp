// The answer of a refused configuration save. A pure mapping: the persistence detail stays on the
// server side, so a client never sees storage paths or database texts.
#include "config/save_error_http.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "common/json.hpp"

namespace config {

common::JsonResponse config_save_error_response(const config::ConfigSaveError& error) {
  return std::visit(
      [](const auto& outcome) -> common::JsonResponse {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, config::ConfigSaveError::Conflict>) {
          std::string body;
          common::StringSink sink(body);
          common::JsonWriter w(sink);
          w.begin_object()
              .key("current_revision")
              .u64(outcome.current_revision)
              .key("error")
              .string(kConfigChanged)
              .end_object();
          return {409, std::move(body)};
        } else if constexpr (std::is_same_v<T, config::ConfigSaveError::Invalid>) {
          return common::json_error_response(400, outcome.message);
        } else {
          return common::json_error_response(503, kPersistenceUnavailable);
        }
      },
      error.outcome);
}

}  // namespace config
