// The failure of a one-shot command or of the server run, as the process entry reports it: either
// a message of its own or an input/output error that keeps its kind.
#pragma once

#include <string>
#include <variant>

#include "common/error.hpp"

namespace server {

class Failure {
 public:
  // Implicit, so that either kind converts where a failure is expected.
  Failure(std::string message) : value_(std::move(message)) {}
  Failure(common::IoError error) : value_(std::move(error)) {}

  // The operator's sentence: the message, or the error's message form.
  std::string message() const;
  // The rendering after "Error: ": a message in double quotes with escapes, an input/output
  // error in its diagnostic form (Custom { kind: ..., error: "..." }, Os { ... }).
  std::string diagnostic() const;
  // The input/output error, when the failure is one.
  const common::IoError* io_error() const { return std::get_if<common::IoError>(&value_); }

 private:
  std::variant<std::string, common::IoError> value_;
};

}  // namespace server
