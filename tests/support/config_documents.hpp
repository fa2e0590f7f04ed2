// Small editable configuration documents for tests: one native source declaration as JSON text,
// and documents built from a list of them. A document that fails to read fails the test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/document.hpp"

namespace test_support {

// An L24 stereo source on 239.1.2.3 with the given ID, port and sample rate.
inline std::string source_json(std::string_view id, int port = 5004, int rate = 48000) {
  return fmt::format(
      R"({{"source_id":"{}","label":"Studio","channels":2,"sample_rate":{},"address":"239.1.2.3",)"
      R"("port":{},"payload_type":96,"ssrc":1234,"media_interface":"eth0"}})",
      id, rate, port);
}

inline config::EditableConfig editable_config(std::string_view text) {
  auto config = config::editable_config_from_json(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return config.value_or(config::EditableConfig{});
}

// A version 1 document with these source declarations.
inline config::EditableConfig config_with_sources(const std::vector<std::string>& sources) {
  std::string list;
  for (const std::string& s : sources) list += (list.empty() ? "" : ",") + s;
  return editable_config(fmt::format(R"({{"version":1,"sources":[{}]}})", list));
}

}  // namespace test_support
