// The setup command: argument forms, the configuration file checks, the in-place rewrite and
// the result document.
#include "server/setup.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace server {
namespace {

using Args = std::vector<std::string>;

class SetupCommand : public ::testing::Test {
 protected:
  SetupCommand() {
    std::string pattern = "/tmp/setup-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
    config_ = dir_ + "/config.json";
  }
  ~SetupCommand() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void write_config(std::string_view text, mode_t mode = 0600) {
    std::ofstream(config_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(config_.c_str(), mode), 0);
  }
  std::string read_config() const {
    std::ifstream in(config_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string error_of(const std::vector<std::string>& args) {
    auto result = run(args);
    EXPECT_FALSE(result) << *result;
    return result ? "<succeeded>" : result.error().message();
  }
  // Entries of the directory other than the configuration (left-over working files).
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != "config.json") names.push_back(entry.path().filename());
    }
    return names;
  }

  std::string dir_;
  std::string config_;
};

const std::string kMinimal = R"({"version": 1, "sources": []})";

TEST_F(SetupCommand, ArgumentForms) {
  write_config(kMinimal);
  EXPECT_EQ(error_of({"--config", config_}), "setup requires --auth-mode tokens|none");
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode"}),
            "setup requires --config FILE --auth-mode tokens|none");
  EXPECT_EQ(error_of({}), "setup requires --config");
  EXPECT_EQ(error_of({"--auth-mode", "none"}), "setup requires --config");
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "Tokens"}),
            "auth mode must be tokens or none");
  EXPECT_EQ(error_of({"--config", config_, "--config", config_}),
            "unknown or duplicate setup option");
  EXPECT_EQ(error_of({"--config", config_, "--bind", "x"}), "unknown or duplicate setup option");
  EXPECT_EQ(read_config(), kMinimal);
}

TEST_F(SetupCommand, RewritesInPlaceKeepingMemberOrder) {
  write_config(R"({"version": 1, "web_access": "tokens", "sources": [], "thresholds": []})", 0640);
  struct stat before {};
  ASSERT_EQ(::stat(config_.c_str(), &before), 0);
  auto result = run(Args{"--auth-mode", "none", "--config", config_});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, R"({"restart_required":true,"roles_enabled":false,)"
                     R"("status":"setup_saved","web_access":"none"})");
  EXPECT_EQ(read_config(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"web_access\": \"none\",\n"
            "  \"sources\": [],\n"
            "  \"thresholds\": []\n"
            "}");
  struct stat after {};
  ASSERT_EQ(::stat(config_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(SetupCommand, AddsTheMemberAndRunsTwice) {
  write_config(kMinimal);
  for (int i = 0; i < 2; ++i) {
    struct stat before {};
    ASSERT_EQ(::stat(config_.c_str(), &before), 0);
    auto result = run(Args{"--config", config_, "--auth-mode", "tokens"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, R"({"restart_required":true,"roles_enabled":true,)"
                       R"("status":"setup_saved","web_access":"tokens"})");
    struct stat after {};
    ASSERT_EQ(::stat(config_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "each run rewrites the file";
  }
  EXPECT_EQ(read_config(),
            "{\n  \"version\": 1,\n  \"sources\": [],\n  \"web_access\": \"tokens\"\n}");
}

TEST_F(SetupCommand, RelativePathIsJoinedToTheWorkingDirectory) {
  write_config(kMinimal);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto result = run(Args{"--config", "config.json", "--auth-mode", "none"});
  std::filesystem::current_path(saved);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(read_config().find("\"web_access\": \"none\""), std::string::npos);
}

TEST_F(SetupCommand, RefusesUnsafeConfigurationsBeforeWriting) {
  const std::string not_private =
      "setup needs an owned bounded regular configuration without writable group/other "
      "permissions";
  write_config(kMinimal, 0620);
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}), not_private);
  write_config(kMinimal, 0602);
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}), not_private);

  write_config(kMinimal);
  const std::string second = dir_ + "/second-link";
  ASSERT_EQ(::link(config_.c_str(), second.c_str()), 0);
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}), not_private);
  ASSERT_EQ(::unlink(second.c_str()), 0);

  const std::string link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(config_.c_str(), link.c_str()), 0);
  auto through_link = run(Args{"--config", link, "--auth-mode", "none"});
  ASSERT_FALSE(through_link);
  ASSERT_NE(through_link.error().io_error(), nullptr);
  EXPECT_EQ(through_link.error().io_error()->kind(), common::IoErrorKind::FilesystemLoop);
  ASSERT_EQ(::unlink(link.c_str()), 0);

  EXPECT_EQ(error_of({"--config", dir_, "--auth-mode", "none"}), not_private);
  EXPECT_EQ(read_config(), kMinimal);
}

TEST_F(SetupCommand, ParentMustBePrivateToTheOwner) {
  write_config(kMinimal);
  ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0);
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}),
            "configuration parent must be owned and not writable by others");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(run(Args{"--config", config_, "--auth-mode", "none"}));
}

TEST_F(SetupCommand, SizeBounds) {
  // Exactly the bound is accepted when the rewrite still fits.
  std::string padded = "{\n  \"version\": 1,\n  \"sources\": [],\n  \"web_access\": \"none\"\n}";
  padded.append(262144 - padded.size(), ' ');
  write_config(padded);
  ASSERT_EQ(std::filesystem::file_size(config_), 262144u);
  auto accepted = run(Args{"--config", config_, "--auth-mode", "tokens"});
  ASSERT_TRUE(accepted) << accepted.error().message();

  // A compact document at the bound grows past it when indented: refused, file untouched. The
  // reader accepts anything here, so the bound is what refuses.
  std::string compact = R"({"version":1,"sources":[],"a":[)";
  while (compact.size() < 262144 - 10) compact += "1,";
  compact += "1]}";
  compact.append(262144 - compact.size(), ' ');
  write_config(compact);
  const server::ConfigTextReader accept_all =
      [](std::string_view) -> std::expected<server::StartupConfig, std::string> {
    return server::StartupConfig{};
  };
  auto grown = run(Args{"--config", config_, "--auth-mode", "none"}, accept_all);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "setup output exceeds configuration bound");
  EXPECT_EQ(read_config(), compact);

  write_config(padded + " ");
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}),
            "setup needs an owned bounded regular configuration without writable group/other "
            "permissions");
  EXPECT_TRUE(strays().empty());
}

TEST_F(SetupCommand, TheConfigurationReaderDecides) {
  write_config(R"({"version": 1, "web_access": "maybe"})");
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}).substr(0, 23),
            "invalid configuration: ");
  write_config("[1, \"none\"]");
  EXPECT_EQ(error_of({"--config", config_, "--auth-mode", "none"}),
            "invalid configuration: invalid length 2, expected struct Config with 11 elements at "
            "line 1 column 11");

  // A reader that refuses the rewritten text stops the command before anything is written.
  write_config(kMinimal);
  int calls = 0;
  const server::ConfigTextReader second_refuses =
      [&](std::string_view) -> std::expected<server::StartupConfig, std::string> {
    if (++calls == 2) return std::unexpected(std::string("refused"));
    return server::StartupConfig{};
  };
  std::vector<std::string> args = {"--config", config_, "--auth-mode", "none"};
  auto refused = run(args, second_refuses);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(read_config(), kMinimal);
  EXPECT_TRUE(strays().empty());
}

TEST_F(SetupCommand, ConfigurationChangedDuringSetupIsLeftAlone) {
  write_config(kMinimal);
  int calls = 0;
  const std::string edited = R"({"version": 1, "sources": [], "edited": true})";
  // The second check runs after the identity was taken: an edit there must stop the rename.
  const server::ConfigTextReader editor =
      [&](std::string_view) -> std::expected<server::StartupConfig, std::string> {
    if (++calls == 2) write_config(edited);
    return server::StartupConfig{};
  };
  std::vector<std::string> args = {"--config", config_, "--auth-mode", "none"};
  auto refused = run(args, editor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "configuration changed during setup");
  EXPECT_EQ(read_config(), edited);
  EXPECT_TRUE(strays().empty());
}

}  // namespace
}  // namespace server
