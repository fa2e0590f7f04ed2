// The configuration seam of the start-up.
#include "server/config_loader.hpp"

namespace server {

namespace {

std::expected<StartupConfig, std::string> to_startup(
    std::expected<config::Config, std::string> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  StartupConfig out;
  out.web_access = read->web_access == config::WebAccess::None ? server::AuthMode::None
                                                               : server::AuthMode::Tokens;
  out.document = std::move(*read);
  return out;
}

}  // namespace

std::expected<StartupConfig, std::string> read_startup_config(std::string_view text) {
  return to_startup(config::read_config(text));
}

std::expected<StartupConfig, std::string> load_startup_config(const std::string& path) {
  return to_startup(config::load_config_file(path, kConfigNotPrivate));
}

}  // namespace server
