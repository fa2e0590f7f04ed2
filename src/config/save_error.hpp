// The outcome of a refused configuration save through the state store, shared by every handler
// and task that saves configuration. Its one HTTP answer is in config/save_error_http.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace config {

struct ConfigSaveError {
  // The revision edited is no longer current; carries the current one.
  struct Conflict {
    std::uint64_t current_revision = 0;
  };
  // The document was refused; the message is shown to the operator.
  struct Invalid {
    std::string message;
  };
  // Storing failed; the detail is for logs only and never reaches a client.
  struct Persistence {
    std::string detail;
  };
  // No applied configuration exists yet.
  struct Unavailable {};

  std::variant<Conflict, Invalid, Persistence, Unavailable> outcome;
};

}  // namespace config
