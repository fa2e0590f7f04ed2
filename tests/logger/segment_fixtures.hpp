// Segment record fixtures shared by the recorder's record tests: the golden files written by
// tests/fixtures/logger/segment_records.py (an independent python3 writer), read as text, and
// the python3 peer that checks our output and computes observer-clock estimates.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace logger_fixtures {

inline std::string fixture_path(const std::string& name) {
  return std::string(TOLVANE_FIXTURES_DIR) + "/logger/" + name;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string script_path() {
  return fixture_path("segment_records.py");
}

// Whether python3 runs at all.
inline bool python_available() {
  return test_support::run_program({"python3", "-c", "print(1)"}).status == 0;
}

// True when python3's json.loads, refusing duplicate members, reads every text.
inline bool python_reads_without_duplicates(const std::vector<std::string>& texts) {
  test_support::TempDir dir;
  std::vector<std::string> args = {"python3", script_path(), "check"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string path = dir.path() + "/doc" + std::to_string(i) + ".json";
    std::ofstream(path, std::ios::binary) << texts[i];
    args.push_back(path);
  }
  return test_support::run_program(args).status == 0;
}

}  // namespace logger_fixtures
