// Loading the own-receiver deployment file once at server start: opened without following a last
// symbolic link and without blocking on a special file, bounded to 65536 bytes before and while it
// is read, parsed strictly, its first slot checked against the configured sources, then handed
// with the verified TAI source to the validator. Without a verified TAI source, as in this build,
// every load that reaches those steps is refused. Runs on the start-up path; keeps no state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/source.hpp"
#include "nmos_receiver/state.hpp"
#include "nmos_receiver/tai.hpp"

namespace nmos_receiver {

inline constexpr std::size_t kDeploymentFileLimit = 65'536;

// What a successful load hands on: the shared set and the document's registry URL.
struct LoadedReceivers {
  std::shared_ptr<SharedOwnReceivers> receivers;
  std::optional<std::string> registry_url;
};

// Nothing without a path; otherwise the loaded set or the refusal's fixed sentence.
std::expected<std::optional<LoadedReceivers>, std::string> load_receiver_deployment(
    const std::optional<std::filesystem::path>& path, std::span<const config::SourceConfig> sources,
    const TaiGate& tai_gate);

}  // namespace nmos_receiver
