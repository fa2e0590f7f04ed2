// The include layer check run on small trees: a file of src/common, src/platform or native/ that
// includes a header of a higher layer is named with its line and fails the check; system headers,
// the layer's own headers and the files of src's other folders outside those layers pass.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

test_support::ProgramOutput check_tree(const test_support::TempDir& root, const Files& files) {
  for (const auto& [name, text] : files) {
    const std::filesystem::path path = root / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  return test_support::run_program(
      {"python3", TOLVANE_SOURCE_DIR "/scripts/check_layers.py", root.path()});
}

// Every tree has the folders of three groups, so that angled includes can name them.
const Files kBase = {
    {"src/common/json.hpp", "#pragma once\n#include <vector>\n#include <nlohmann/json.hpp>\n"},
    {"src/platform/mounts.hpp", "#pragma once\n#include \"common/json.hpp\"\n"},
    {"src/config/document.hpp", "#pragma once\n#include \"common/json.hpp\"\n"},
    {"src/http/api.hpp", "#pragma once\n#include \"config/document.hpp\"\n"},
    {"native/ring.h", "#pragma once\n#include <stdint.h>\n"},
};

TEST(LayerCheck, TreesPassOrNameTheOffendingInclude) {
  struct Case {
    const char* what;
    Files extra;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"own layer, system and third-party headers", {}, 0, ""},
      {"common includes the server layer",
       {{"src/common/ids.cpp", "#include <string>\n\n#include \"config/document.hpp\"\n"}},
       1,
       "layer violation: src/common/ids.cpp:3: config/document.hpp\n"},
      {"platform includes the server layer",
       {{"src/platform/sockets.cpp",
         "#include \"platform/mounts.hpp\"\n#  include \"http/api.hpp\"\n"}},
       1,
       "layer violation: src/platform/sockets.cpp:2: http/api.hpp\n"},
      {"an angled include of a server folder",
       {{"src/common/x.hpp", "#include <http/api.hpp>\n"}},
       1,
       "layer violation: src/common/x.hpp:1: http/api.hpp\n"},
      {"native includes its own header", {{"native/capture.c", "#include \"ring.h\"\n"}}, 0, ""},
      {"native includes the common layer",
       {{"native/capture.c", "#include \"ring.h\"\n#include \"common/json.hpp\"\n"}},
       1,
       "layer violation: native/capture.c:2: common/json.hpp\n"},
      {"native reaches out by a relative path",
       {{"native/ptp/engine.c", "#include \"../../src/common/json.hpp\"\n"}},
       1,
       "layer violation: native/ptp/engine.c:1: ../../src/common/json.hpp\n"},
      {"the server layer may include every layer",
       {{"src/config/sdp.cpp", "#include \"http/api.hpp\"\n#include \"common/json.hpp\"\n"}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    test_support::TempDir root;
    Files files = kBase;
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    const auto result = check_tree(root, files);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
  }
}

TEST(LayerCheck, TheSourceTreePasses) {
  const auto result = test_support::run_program(
      {"python3", TOLVANE_SOURCE_DIR "/scripts/check_layers.py", TOLVANE_SOURCE_DIR});
  EXPECT_EQ(result.status, 0) << result.out;
}

}  // namespace
