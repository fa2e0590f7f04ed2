// The staged export file: creation refusals, the commit's identity checks, and that every failure
// leaves the destination as it was and no staging file behind.
#include "desktop/staged_audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace desktop_staged_audio_test {

using desktop::SaveFailure;
using desktop::StagedAudio;
using test_support::TempDir;

constexpr char kStagedId[] = "0F1E2D3C-4B5A-4697-8877-665544332211";

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_whole(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool staging_left(const TempDir& dir) {
  return std::filesystem::exists(dir / desktop::staging_name(kStagedId));
}

int refuse_exclusive_rename(int, const char*, const char*) {
  errno = EINVAL;
  return -1;
}

TEST(DesktopStagedAudio, CommitMovesExactlyTheStagedBytesIntoAFreeName) {
  TempDir dir;
  auto staged = StagedAudio::create(dir / "take.wav", kStagedId);
  ASSERT_TRUE(staged.has_value());
  EXPECT_TRUE(staging_left(dir));
  struct stat status {};
  ASSERT_EQ(::stat((dir / desktop::staging_name(kStagedId)).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_TRUE((*staged)->write(bytes_of("RIFF")).has_value());
  ASSERT_TRUE((*staged)->write(bytes_of("data")).has_value());
  EXPECT_EQ((*staged)->bytes(), 8);
  ASSERT_TRUE((*staged)->commit(8).has_value());
  staged->reset();
  EXPECT_EQ(read_whole(dir / "take.wav"), "RIFFdata");
  EXPECT_FALSE(staging_left(dir));
}

TEST(DesktopStagedAudio, CommitReplacesAnUnchangedExistingFile) {
  TempDir dir;
  write_whole(dir / "take.wav", "old contents");
  auto staged = StagedAudio::create(dir / "take.wav", kStagedId);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE((*staged)->write(bytes_of("new")).has_value());
  ASSERT_TRUE((*staged)->commit(3).has_value());
  staged->reset();
  EXPECT_EQ(read_whole(dir / "take.wav"), "new");
  EXPECT_FALSE(staging_left(dir));
}

TEST(DesktopStagedAudio, CreationRefusesWhatIsNotARegularFileOrALeftoverStagingName) {
  TempDir dir;
  write_whole(dir / "real.wav", "x");
  std::filesystem::create_symlink(dir / "real.wav", dir / "link.wav");
  std::filesystem::create_directory(dir / "folder.wav");
  write_whole(dir / desktop::staging_name(kStagedId), "crashed earlier save");
  struct Case {
    std::string destination;
    SaveFailure failure;
  } cases[] = {
      {dir / "link.wav", SaveFailure::file(desktop::kSaveIncomplete)},
      {dir / "folder.wav", SaveFailure::file(desktop::kSaveIncomplete)},
      {dir / "free.wav", SaveFailure::posix(EEXIST)},
      {dir / "missing-dir/take.wav", SaveFailure::posix(ENOENT)},
  };
  for (const auto& c : cases) {
    auto staged = StagedAudio::create(c.destination, kStagedId);
    ASSERT_FALSE(staged.has_value()) << c.destination;
    EXPECT_EQ(staged.error(), c.failure) << c.destination;
  }
  EXPECT_EQ(read_whole(dir / desktop::staging_name(kStagedId)), "crashed earlier save");
  EXPECT_EQ(read_whole(dir / "real.wav"), "x");
}

// Each case changes the world between the writes and the commit; the commit must fail with the
// given failure, the destination must hold what it held then, and the release removes the
// staging file whenever it still stands under its name.
TEST(DesktopStagedAudio, CommitRefusesADestinationChangedDuringTheSave) {
  struct Case {
    const char* name;
    bool existing;
    std::function<void(const TempDir&)> change;
    SaveFailure failure;
    std::string destination_after;
  };
  Case cases[] = {
      {"file created at a free name", false,
       [](const TempDir& d) { write_whole(d / "take.wav", "someone else"); },
       SaveFailure::file(desktop::kDestinationChanged), "someone else"},
      {"existing file rewritten", true,
       [](const TempDir& d) {
         ::usleep(10000);
         write_whole(d / "take.wav", "rewritten");
       },
       SaveFailure::file(desktop::kSaveIncomplete), "rewritten"},
      {"existing file replaced", true,
       [](const TempDir& d) {
         write_whole(d / "other", "replacement");
         std::filesystem::rename(d / "other", d / "take.wav");
       },
       SaveFailure::file(desktop::kSaveIncomplete), "replacement"},
      {"staging file unlinked", false,
       [](const TempDir& d) { std::filesystem::remove(d / desktop::staging_name(kStagedId)); },
       SaveFailure::file(desktop::kDestinationChanged), ""},
      {"staging file hard-linked", false,
       [](const TempDir& d) {
         std::filesystem::create_hard_link(d / desktop::staging_name(kStagedId), d / "copy");
       },
       SaveFailure::file(desktop::kDestinationChanged), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.existing) write_whole(dir / "take.wav", "before");
    auto staged = StagedAudio::create(dir / "take.wav", kStagedId);
    ASSERT_TRUE(staged.has_value()) << c.name;
    ASSERT_TRUE((*staged)->write(bytes_of("audio")).has_value()) << c.name;
    c.change(dir);
    auto committed = (*staged)->commit(5);
    ASSERT_FALSE(committed.has_value()) << c.name;
    EXPECT_EQ(committed.error(), c.failure) << c.name;
    staged->reset();
    if (c.destination_after.empty())
      EXPECT_FALSE(std::filesystem::exists(dir / "take.wav")) << c.name;
    else
      EXPECT_EQ(read_whole(dir / "take.wav"), c.destination_after) << c.name;
    EXPECT_FALSE(staging_left(dir)) << c.name;
  }
}

TEST(DesktopStagedAudio, CommitRefusesAMovedDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "exports");
  auto staged = StagedAudio::create(dir / "exports/take.wav", kStagedId);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE((*staged)->write(bytes_of("audio")).has_value());
  std::filesystem::rename(dir / "exports", dir / "moved");
  auto committed = (*staged)->commit(5);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), SaveFailure::file(desktop::kDestinationChanged));
  // Another directory now under the old name is no better.
  std::filesystem::create_directory(dir / "exports");
  committed = (*staged)->commit(5);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), SaveFailure::file(desktop::kDestinationChanged));
  staged->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "moved/" + desktop::staging_name(kStagedId)));
  EXPECT_FALSE(std::filesystem::exists(dir / "moved/take.wav"));
}

TEST(DesktopStagedAudio, CommitRefusesAWrongSizeAndAnEmptySave) {
  TempDir dir;
  auto empty = StagedAudio::create(dir / "empty.wav", kStagedId);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value()->commit(0).error(), SaveFailure::file(desktop::kSaveIncomplete));
  EXPECT_EQ(empty.value()->write({}).error(), SaveFailure::file(desktop::kSaveIncomplete));
  empty->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.wav"));

  write_whole(dir / "take.wav", "kept");
  auto staged = StagedAudio::create(dir / "take.wav", kStagedId);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE((*staged)->write(bytes_of("12345")).has_value());
  for (std::int64_t declared : {4, 6, -1}) {
    auto committed = (*staged)->commit(declared);
    ASSERT_FALSE(committed.has_value()) << declared;
    EXPECT_EQ(committed.error(), SaveFailure::file(desktop::kSaveIncomplete)) << declared;
  }
  staged->reset();
  EXPECT_EQ(read_whole(dir / "take.wav"), "kept");
  EXPECT_FALSE(staging_left(dir));
}

TEST(DesktopStagedAudio, AVolumeWithoutExclusiveRenameIsCodeThree) {
  TempDir dir;
  auto staged = StagedAudio::create(dir / "take.wav", kStagedId, refuse_exclusive_rename);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE((*staged)->write(bytes_of("audio")).has_value());
  auto committed = (*staged)->commit(5);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), SaveFailure::file(desktop::kNoExclusiveRename));
  staged->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "take.wav"));
  EXPECT_FALSE(staging_left(dir));
}

}  // namespace desktop_staged_audio_test
