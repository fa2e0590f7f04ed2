// Reading and writing a recording floor's scope.
#include "store/recording_floor.hpp"

namespace store {

std::expected<Scope, std::string> read_scope(std::string_view text) {
  return common::read_json_text<Scope>(text);
}

std::string write_scope(const Scope& scope) {
  return common::write_json_text(scope);
}

}  // namespace store
