// The golden fleet monitoring references of tests/fixtures/model/monitoring_references.json,
// computed by its python3 generator with hashlib alone: looked up by case name.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace test_support {

inline std::string monitoring_references_path() {
  return std::string(TOLVANE_FIXTURES_DIR) + "/model/monitoring_references.json";
}

inline const nlohmann::json& monitoring_reference_cases() {
  static const nlohmann::json cases = [] {
    std::ifstream in(monitoring_references_path());
    if (!in) throw std::runtime_error("monitoring_references.json missing");
    return nlohmann::json::parse(in).at("cases");
  }();
  return cases;
}

// The case of this name; throws when there is none.
inline const nlohmann::json& monitoring_reference_case(std::string_view name) {
  for (const nlohmann::json& c : monitoring_reference_cases())
    if (c.at("name").get<std::string>() == name) return c;
  throw std::runtime_error("no golden reference named " + std::string(name));
}

inline std::string golden_reference(std::string_view name) {
  return monitoring_reference_case(name).at("digest").get<std::string>();
}

}  // namespace test_support
