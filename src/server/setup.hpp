// The "setup" command: chooses how the web interface is accessed by rewriting the member
// `web_access` of the server's configuration file to "tokens" or "none", in place and safely (a
// working file in the same directory, synced, then renamed over the configuration only while the
// configuration is still the file that was read). It never starts the server; the change takes
// effect at the next start.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "server/config_loader.hpp"
#include "server/failure.hpp"

namespace server {

// The arguments after "setup": exactly the pairs --config FILE and --auth-mode tokens|none, in
// any order. `read_config` checks the text before and after the rewrite. Gives the result
// document as compact JSON text (without a line end), or the failure; on failure the
// configuration file is unchanged.
std::expected<std::string, server::Failure> run(std::span<const std::string> args,
                                                const server::ConfigTextReader& read_config);
std::expected<std::string, server::Failure> run(std::span<const std::string> args);

}  // namespace server
