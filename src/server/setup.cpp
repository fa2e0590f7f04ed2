// The setup command. The configuration's identity (device, inode, size, modification and change
// times) is taken from the descriptor that was read and compared again, through the verified
// parent directory, right before the rename: a file replaced or edited meanwhile is left alone.
#include "server/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/archive_path.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/unique_fd.hpp"

namespace server {

namespace {

constexpr std::string_view kUsage = "setup requires --config FILE --auth-mode tokens|none";
constexpr std::string_view kUnknownSetupOption = "unknown or duplicate setup option";
constexpr std::string_view kNeedsConfig = "setup requires --config";
constexpr std::string_view kNeedsAuthMode = "setup requires --auth-mode tokens|none";
constexpr std::string_view kAuthModeWord = "auth mode must be tokens or none";
constexpr std::string_view kOutputTooLarge = "setup output exceeds configuration bound";
constexpr std::string_view kParentMissing = "configuration parent missing";
constexpr std::string_view kParentNotPrivate =
    "configuration parent must be owned and not writable by others";
constexpr std::string_view kChangedDuringSetup = "configuration changed during setup";
constexpr std::string_view kWorkingPrefix = ".tolvane-setup-";
constexpr std::string_view kExpectedObject = "a map";

using server::Failure;

std::unexpected<Failure> setup_failure(std::string_view message) {
  return std::unexpected(Failure(std::string(message)));
}

std::unexpected<Failure> fail_os() {
  return std::unexpected(Failure(common::IoError::last_os_error()));
}

std::unexpected<Failure> fail_io(common::IoError error) {
  return std::unexpected(Failure(std::move(error)));
}

struct SetupArgs {
  std::string config;
  std::string mode;
};

std::expected<SetupArgs, Failure> parse_args(std::span<const std::string> args) {
  if (args.size() % 2 != 0) return setup_failure(kUsage);
  std::optional<std::string> config;
  std::optional<std::string> mode;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::optional<std::string>* slot = args[i] == "--config"      ? &config
                                       : args[i] == "--auth-mode" ? &mode
                                                                  : nullptr;
    if (slot == nullptr || slot->has_value()) return setup_failure(kUnknownSetupOption);
    *slot = args[i + 1];
  }
  if (!config) return setup_failure(kNeedsConfig);
  if (!mode) return setup_failure(kNeedsAuthMode);
  if (*mode != "tokens" && *mode != "none") return setup_failure(kAuthModeWord);
  return SetupArgs{std::move(*config), std::move(*mode)};
}

std::expected<std::string, Failure> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return fail_os();
    buffer.resize(buffer.size() * 2);
  }
  std::string joined(buffer.data());
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(path);
  return joined;
}

// Splits an absolute path into its parent and its last name; "." and empty components only
// separate. Nothing when there is no last name.
std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent.push_back('/');
    parent.append(parts[i]);
  }
  return std::pair{std::move(parent), std::string(parts.back())};
}

// Writes a parsed value back with its members in the order they were written, indented by two
// spaces. Numbers keep their written form.
void write_node(common::JsonWriter& writer, const common::JsonNode& node) {
  switch (node.kind) {
    case common::JsonKind::Null:
      writer.null();
      break;
    case common::JsonKind::Bool:
      writer.boolean(node.boolean);
      break;
    case common::JsonKind::Signed:
      writer.i64(node.signed_value);
      break;
    case common::JsonKind::Unsigned:
      writer.u64(node.unsigned_value);
      break;
    case common::JsonKind::Float:
      writer.raw_value(node.text);
      break;
    case common::JsonKind::String:
      writer.string(node.text);
      break;
    case common::JsonKind::Array:
      writer.begin_array();
      for (const auto& item : node.items) write_node(writer, item);
      writer.end_array();
      break;
    case common::JsonKind::Object:
      writer.begin_object();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        writer.key(node.keys[i]);
        write_node(writer, node.items[i]);
      }
      writer.end_object();
      break;
  }
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A directory that cannot be synced (EINVAL, EOPNOTSUPP) is a file system without the feature.
std::expected<void, Failure> sync_directory(int dir_fd) {
  if (::fsync(dir_fd) == 0 || errno == EINVAL || errno == EOPNOTSUPP) return {};
  return fail_os();
}

std::expected<void, Failure> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail_os();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Whether the working file is ours to remove: created by this run and not yet renamed.
struct WorkingFile {
  bool created = false;
  bool renamed = false;
};

// Steps that may leave the working file behind: create, write and sync it, check the
// configuration is still the file that was read, and rename it over that file.
std::expected<void, Failure> replace_configuration(int dir_fd, const std::string& name,
                                                   const std::string& working,
                                                   const struct stat& identity,
                                                   std::string_view text, WorkingFile& state) {
  common::UniqueFd out(::openat(dir_fd, working.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                identity.st_mode & 0777));
  if (!out) return fail_os();
  state.created = true;
  // The creation mode is reduced by the umask; the working file takes the configuration's bits.
  if (::fchmod(out.get(), identity.st_mode & 0777) != 0) return fail_os();
  if (auto written = write_all(out.get(), text); !written) return written;
  if (::fsync(out.get()) != 0) return fail_os();
  if (auto closed = common::close_fd_checked(std::move(out)); !closed) {
    return fail_io(std::move(closed.error()));
  }

  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return fail_os();
  if (!same_identity(now, identity)) return setup_failure(kChangedDuringSetup);

  if (::renameat(dir_fd, working.c_str(), dir_fd, name.c_str()) != 0) return fail_os();
  state.renamed = true;
  return sync_directory(dir_fd);
}

}  // namespace

std::expected<std::string, Failure> run(std::span<const std::string> args,
                                        const server::ConfigTextReader& read_config) {
  auto parsed = parse_args(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto path = absolute_path(parsed->config);
  if (!path) return std::unexpected(std::move(path.error()));

  common::UniqueFd in(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail_os();
  struct stat identity {};
  if (::fstat(in.get(), &identity) != 0) return fail_os();
  if (!S_ISREG(identity.st_mode) || identity.st_nlink != 1 || identity.st_uid != ::geteuid() ||
      (identity.st_mode & 022) != 0 || identity.st_size < 0 ||
      static_cast<std::uint64_t>(identity.st_size) > server::kConfigFileMaxBytes) {
    return setup_failure(kConfigNotPrivate);
  }

  std::string text(server::kConfigFileMaxBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t got = ::read(in.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_os();
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  in.reset();
  // A file that grew past the bound after its status was read.
  if (used > server::kConfigFileMaxBytes) return setup_failure(kConfigNotPrivate);

  if (auto checked = read_config(text); !checked) return setup_failure(checked.error());
  auto document = common::parse_json_node(text, {.refuse_duplicate_keys = true});
  if (!document) return setup_failure(document.error());
  if (!document->is_object()) {
    return setup_failure(
        common::json_text_error(text, common::invalid_type(*document, kExpectedObject).error()));
  }

  common::JsonNode mode;
  mode.kind = common::JsonKind::String;
  mode.text = parsed->mode;
  if (auto* existing = const_cast<common::JsonNode*>(document->find("web_access"))) {
    *existing = std::move(mode);
  } else {
    document->keys.emplace_back("web_access");
    document->key_ends.push_back(common::kNoOffset);
    document->items.push_back(std::move(mode));
  }

  std::string rewritten;
  common::StringSink sink(rewritten);
  common::JsonWriter writer(sink, /*pretty=*/true);
  write_node(writer, *document);
  if (rewritten.size() > server::kConfigFileMaxBytes) return setup_failure(kOutputTooLarge);
  if (auto checked = read_config(rewritten); !checked) return setup_failure(checked.error());

  auto parent = split_parent(*path);
  if (!parent) return setup_failure(kParentMissing);
  auto dir = common::open_archive_directory(parent->first);
  if (!dir) return fail_io(std::move(dir.error()));
  struct stat dir_status {};
  if (::fstat(dir->get(), &dir_status) != 0) return fail_os();
  if (dir_status.st_uid != ::geteuid() || (dir_status.st_mode & 022) != 0) {
    return setup_failure(kParentNotPrivate);
  }

  auto id = common::random_hex_id_128();
  if (!id) return fail_io(std::move(id.error()));
  const std::string working = std::string(kWorkingPrefix) + *id;
  WorkingFile state;
  auto replaced =
      replace_configuration(dir->get(), parent->second, working, identity, rewritten, state);
  if (!replaced) {
    // A name this run did not create (an exclusive create that failed) is never removed.
    if (state.created && !state.renamed) (void)::unlinkat(dir->get(), working.c_str(), 0);
    return std::unexpected(std::move(replaced.error()));
  }

  nlohmann::json result = {{"status", "setup_saved"},
                           {"web_access", parsed->mode},
                           {"restart_required", true},
                           {"roles_enabled", parsed->mode == "tokens"}};
  return common::dump_json_value(result);
}

std::expected<std::string, Failure> run(std::span<const std::string> args) {
  return run(args, server::read_startup_config);
}

}  // namespace server
