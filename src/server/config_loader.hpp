// The start-up's one seam to the configuration file: the server entry and the setup command take
// a loader and a text reader that tests can replace. The defaults are the configuration's own
// file loader and reader; the start-up adds the access mode the file asks for.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/document.hpp"
#include "server/option_checks.hpp"

namespace server {

inline constexpr std::size_t kConfigFileMaxBytes = config::kConfigTextBound;
// The file decides who may log in: setup and the start refuse one that others may change.
inline constexpr std::string_view kConfigNotPrivate =
    "setup needs an owned bounded regular configuration without writable group/other permissions";

// The validated configuration and the access mode used when "--auth-mode" is absent.
struct StartupConfig {
  server::AuthMode web_access = server::AuthMode::Tokens;
  config::Config document;
};

// Loads the file named by "--config"; the error is the message that ends the start.
using ConfigLoader = std::function<std::expected<StartupConfig, std::string>(const std::string&)>;
// Reads a configuration text; the error ends the setup command.
using ConfigTextReader = std::function<std::expected<StartupConfig, std::string>(std::string_view)>;

// config::read_config of the text; its refusals unchanged.
std::expected<StartupConfig, std::string> read_startup_config(std::string_view text);

// config::load_config_file of the path, refusing a file its group or others may write with
// kConfigNotPrivate; the loader's refusals unchanged.
std::expected<StartupConfig, std::string> load_startup_config(const std::string& path);

}  // namespace server
