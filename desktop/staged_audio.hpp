// The staged export file: an audio export streamed by the page is written into a hidden staging
// file beside its destination and moved onto the destination by one rename only when the page
// declares it complete and neither the directory, the staging file nor the destination changed
// meanwhile. Not thread-safe: every operation, the release included, runs on the save queue.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/unique_fd.hpp"

namespace desktop {

// A failure of a save: a system error number, or one of the file codes below.
struct SaveFailure {
  enum class Domain : std::uint8_t { Posix, File };
  Domain domain = Domain::Posix;
  int code = 0;

  static SaveFailure posix(int error) { return {Domain::Posix, error}; }
  static SaveFailure file(int code) { return {Domain::File, code}; }
  bool operator==(const SaveFailure&) const = default;
};

// The save cannot complete: the destination is not a regular file, a write made no progress, the
// declared size does not match, nothing was written, or an existing destination changed.
inline constexpr int kSaveIncomplete = 1;
// The destination changed under the save: the directory moved or was replaced, the staging file
// is no longer the open file (or has another size or more links), or a free name got taken.
inline constexpr int kDestinationChanged = 2;
// The volume cannot create a new file by an exclusive rename.
inline constexpr int kNoExclusiveRename = 3;

template <class T>
using SaveResult = std::expected<T, SaveFailure>;

// Renames `from` to `to` inside one directory without ever replacing an entry: 0, or -1 with
// errno (EEXIST when `to` exists; EINVAL or ENOSYS where the file system cannot do it).
using ExclusiveRename = int (*)(int directory, const char* from, const char* to);
int exclusive_rename(int directory, const char* from, const char* to);

// The staging file's name for a save identifier.
std::string staging_name(std::string_view id);

class StagedAudio {
 public:
  // Opens the destination's directory and creates the staging file there (0600, exclusive).
  static SaveResult<std::unique_ptr<StagedAudio>> create(const std::string& destination_path,
                                                         std::string id,
                                                         ExclusiveRename rename = exclusive_rename);
  StagedAudio(const StagedAudio&) = delete;
  StagedAudio& operator=(const StagedAudio&) = delete;
  // Unlinks the staging file while it still stands under its name as the open file.
  ~StagedAudio();

  // Writes all of `run` and counts it in bytes(); an empty run fails with kSaveIncomplete.
  SaveResult<void> write(std::span<const std::uint8_t> run);
  // Checks the declared size and every identity, syncs the file, renames it onto the
  // destination and syncs the directory, so that a confirmed save survives a power loss.
  SaveResult<void> commit(std::int64_t declared);
  // The staging file's status when the name still leads to the open file.
  std::optional<struct stat> staged_identity() const;

  const std::string& id() const { return id_; }
  std::int64_t bytes() const { return bytes_; }
  const std::string& temporary() const { return temporary_; }

 private:
  StagedAudio() = default;

  std::string id_;
  common::UniqueFd directory_;
  std::string directory_path_;
  std::string temporary_;
  std::string destination_;
  std::optional<struct stat> previous_;
  common::UniqueFd fd_;
  std::int64_t bytes_ = 0;
  ExclusiveRename rename_ = exclusive_rename;
};

}  // namespace desktop
