// The AMWA NMOS schemas (IS-04 v1.3, IS-05 v1.1) that documents are checked against, found in the
// shared folder beside the project's root, and their two checkers in tests/fixtures/nmos/:
// python3-jsonschema reads the draft-04 schemas directly, ajv-cli (tests/browser/node_modules)
// reads migrated copies. Each check names why it could not run instead of passing unchecked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/run_program.hpp"

namespace test_support {

// The schema folder of "is-04" or "is-05".
inline std::string nmos_schema_dir(std::string_view api) {
  return std::string(TOLVANE_FIXTURES_DIR) + "/../../../shared/nmos/" + std::string(api) +
         "/APIs/schemas";
}

struct NmosSchemaCheck {
  std::string skipped;  // why the checker could not run; empty when it ran
  int status = -1;      // 0 when every document passed
  std::string out;      // one report per failing document
};

namespace nmos_schema_detail {
inline std::string missing_schemas() {
  for (const char* api : {"is-04", "is-05"})
    if (!std::filesystem::is_directory(nmos_schema_dir(api)))
      return "the AMWA NMOS schemas are not in " + nmos_schema_dir(api);
  return {};
}
}  // namespace nmos_schema_detail

// Checks a file of {"api": "is04"/"is05", "schema": file, "document": value} with jsonschema.
inline NmosSchemaCheck check_nmos_documents_jsonschema(const std::string& checks_file) {
  NmosSchemaCheck check;
  check.skipped = nmos_schema_detail::missing_schemas();
  if (!check.skipped.empty()) return check;
  const auto result =
      run_program({"python3", std::string(TOLVANE_FIXTURES_DIR) + "/nmos/validate_documents.py",
                   nmos_schema_dir("is-04"), nmos_schema_dir("is-05"), checks_file});
  if (result.status == 3) check.skipped = "python3-jsonschema is not installed";
  check.status = result.status;
  check.out = result.out;
  return check;
}

// Checks the same file with ajv-cli and ajv-formats.
inline NmosSchemaCheck check_nmos_documents_ajv(const std::string& checks_file) {
  NmosSchemaCheck check;
  check.skipped = nmos_schema_detail::missing_schemas();
  if (!check.skipped.empty()) return check;
  const std::filesystem::path modules =
      std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../browser/node_modules";
  if (run_program({"node", "--version"}).status != 0) {
    check.skipped = "node is not installed";
    return check;
  }
  if (!std::filesystem::exists(modules / "ajv-cli/dist/index.js") ||
      !std::filesystem::exists(modules / "ajv-formats/package.json")) {
    check.skipped = "ajv-cli and ajv-formats are not installed (npm install in tests/browser)";
    return check;
  }
  const auto result =
      run_program({"python3", std::string(TOLVANE_FIXTURES_DIR) + "/nmos/validate_documents_ajv.py",
                   (modules / ".bin/ajv").string(), nmos_schema_dir("is-04"),
                   nmos_schema_dir("is-05"), checks_file});
  if (result.status == 3) check.skipped = "ajv-cli could not run";
  check.status = result.status;
  check.out = result.out;
  return check;
}

}  // namespace test_support
