// The deployment file loader. The read is capped one byte above the bound, so a file that grew
// after its size was taken is refused without being read whole.
#include "nmos_receiver/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "nmos/receiver_deployment.hpp"

namespace nmos_receiver {

namespace {

constexpr std::string_view kCannotOpen = "cannot open NMOS receiver deployment configuration";
constexpr std::string_view kCannotInspect = "cannot inspect NMOS receiver configuration";
constexpr std::string_view kNotBounded =
    "NMOS receiver configuration must be a bounded regular file";
constexpr std::string_view kCannotRead = "cannot read NMOS receiver configuration";
constexpr std::string_view kExceedsLimit = "NMOS receiver configuration exceeds limit";
constexpr std::string_view kInvalidDeployment = "invalid NMOS receiver deployment configuration";
constexpr std::string_view kUnavailableWithoutTai =
    "NMOS own-receiver control is unavailable without its TAI timestamp source";
constexpr std::string_view kSlotWithoutSource = "NMOS slot must map to an existing durable source";

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::optional<LoadedReceivers>, std::string> load_receiver_deployment(
    const std::optional<std::filesystem::path>& path, std::span<const config::SourceConfig> sources,
    const TaiGate& tai_gate) {
  if (!path) return std::optional<LoadedReceivers>();
  common::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refuse(kCannotOpen);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return refuse(kCannotInspect);
  if (!S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(kDeploymentFileLimit))
    return refuse(kNotBounded);
  std::string bytes(kDeploymentFileLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(kCannotRead);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (filled > kDeploymentFileLimit) return refuse(kExceedsLimit);
  bytes.resize(filled);

  auto deployment = nmos::parse_receiver_deployment(bytes);
  if (!deployment) return refuse(kInvalidDeployment);
  if (!deployment->slots.empty()) {
    const std::string& first = deployment->slots.front().source_id;
    bool configured = false;
    for (const config::SourceConfig& source : sources)
      configured = configured || source.source_id == first;
    if (!configured) return refuse(kSlotWithoutSource);
  }
  auto tai = tai_gate ? tai_gate() : unavailable_tai_source();
  if (!tai) {
    // With slots, the first slot named a configured source: say what control lacks for it.
    if (!deployment->slots.empty()) return refuse(kUnavailableWithoutTai);
    return std::unexpected(std::move(tai.error()));
  }
  auto set = validate_deployment(deployment->node_id, *deployment, sources, (*tai)->now_text());
  if (!set) return std::unexpected(std::move(set.error().message));
  auto shared = std::make_shared<SharedOwnReceivers>();
  shared->set = std::move(*set);
  return std::optional<LoadedReceivers>(
      LoadedReceivers{std::move(shared), deployment->registry_url});
}

}  // namespace nmos_receiver
