// The "monitorPcmFile" channel: the sender and one-request rules, the chunk and total limits, the
// commit, and close() while a request or the dialog is under way.
#include "desktop/save_channel.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/desktop_loop.hpp"
#include "support/temp_dir.hpp"

namespace desktop_save_channel_test {

using desktop::SaveReply;
using desktop_test::TestMainQueue;
using test_support::TempDir;

constexpr char kUnavailable[] = "Audio save request unavailable.";
constexpr char kClosed[] = "Audio save is closed.";
constexpr char kCancelled[] = "Audio save was cancelled.";
constexpr char kNotSaved[] = "Audio could not be saved. Check the destination and available space.";

class ChannelHost final : public desktop::SaveChannelHost {
 public:
  explicit ChannelHost(TestMainQueue& queue) : queue_(queue) {}
  bool has_window() override { return window; }
  void show_save_dialog(const std::string& name,
                        std::move_only_function<void(std::optional<std::string>)> done) override {
    offered.push_back(name);
    done_ = std::move(done);
    if (answer_at_once) answer(chosen);
  }
  void cancel_save_dialog() override { answer(std::nullopt); }
  void post(std::move_only_function<void()> work) override { queue_.post(std::move(work)); }

  void answer(std::optional<std::string> path) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(path));
  }

  bool window = true;
  bool answer_at_once = true;
  std::optional<std::string> chosen;
  std::vector<std::string> offered;

 private:
  TestMainQueue& queue_;
  std::move_only_function<void(std::optional<std::string>)> done_;
};

struct Fixture {
  TempDir dir;
  TestMainQueue queue;
  ChannelHost host{queue};
  std::shared_ptr<desktop::SaveChannel> channel;

  explicit Fixture(desktop::SaveChannelOptions options = {}) {
    host.chosen = dir / "take.wav";
    channel = desktop::SaveChannel::create(host, options);
  }

  // Sends one message and runs the main thread until its reply.
  SaveReply send(const nlohmann::json& body, bool sender_ok = true) {
    std::optional<SaveReply> got;
    channel->receive(sender_ok, body.dump(), [&](SaveReply r) { got = std::move(r); });
    EXPECT_TRUE(queue.run_until([&] { return got.has_value(); }));
    return got.value_or(SaveReply{});
  }
  std::string choose(const char* name = "tolvane-wav.wav") {
    auto reply = send({{"op", "choose"}, {"name", name}});
    return reply.value && reply.value->is_string() ? reply.value->get<std::string>() : "";
  }
  SaveReply write(const std::string& id, const std::string& data) {
    return send({{"op", "write"}, {"id", id}, {"data", data}});
  }
  bool staging_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".tolvane-export-")) return true;
    return false;
  }
};

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopSaveChannel, StrictBase64) {
  EXPECT_EQ(desktop::decode_base64_strict("UklGRg=="), "RIFF");
  EXPECT_EQ(desktop::decode_base64_strict("YWJj"), "abc");
  EXPECT_EQ(desktop::decode_base64_strict("YWI="), "ab");
  EXPECT_EQ(desktop::decode_base64_strict(""), "");
  for (const char* bad :
       {"YWJ", "YW=j", "YWJj\n", "Y WJ", "====", "Y===", "YQ==YQ==", "YWJ-", "YWJ_"})
    EXPECT_FALSE(desktop::decode_base64_strict(bad).has_value()) << bad;
}

TEST(DesktopSaveChannel, TotalLimitIsEightGibibytes) {
  EXPECT_TRUE(desktop::save_chunk_fits(8589934592ULL - 131072, 131072));
  EXPECT_FALSE(desktop::save_chunk_fits(8589934592ULL - 131072, 131073));
  EXPECT_FALSE(desktop::save_chunk_fits(8589934592ULL, 1));
  EXPECT_TRUE(desktop::save_chunk_fits(0, 0));
}

TEST(DesktopSaveChannel, ChooseWriteCommitSavesExactlyTheSentBytes) {
  Fixture f;
  std::string id = f.choose();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(f.host.offered, std::vector<std::string>{"tolvane-wav.wav"});
  std::string first(131072, '\x01');
  std::string second = "tail\x00\xff";
  second.push_back('\0');
  std::string first_text = base64(first);
  ASSERT_EQ(first_text.size(), 174764u);
  EXPECT_EQ(f.write(id, first_text).value, nlohmann::json(true));
  EXPECT_EQ(f.write(id, base64(second)).value, nlohmann::json(true));
  auto committed = f.send({{"op", "commit"}, {"id", id}, {"bytes", first.size() + second.size()}});
  EXPECT_EQ(committed.value, nlohmann::json(true));
  EXPECT_EQ(read_whole(f.dir / "take.wav"), first + second);
  EXPECT_FALSE(f.staging_left());
  // The save is over.
  EXPECT_EQ(f.write(id, "YQ==").error, kClosed);
}

TEST(DesktopSaveChannel, RefusalsThatChangeNothing) {
  Fixture f;
  EXPECT_EQ(f.send({{"op", "choose"}, {"name", "tolvane-wav.wav"}}, false).error, kUnavailable);
  EXPECT_EQ(f.send({{"name", "tolvane-wav.wav"}}).error, kUnavailable);
  EXPECT_EQ(f.send({{"op", 3}}).error, kUnavailable);
  EXPECT_EQ(f.send(nlohmann::json::array({"choose"})).error, kUnavailable);
  for (const char* name : {"take.wav", "tolvane-wav.WAV", "../tolvane-wav.wav", ""})
    EXPECT_EQ(f.send({{"op", "choose"}, {"name", name}}).error, "Unsupported audio export type.")
        << name;
  f.host.window = false;
  EXPECT_EQ(f.send({{"op", "choose"}, {"name", "tolvane-wav.wav"}}).error,
            "Unsupported audio export type.");
  f.host.window = true;
  EXPECT_TRUE(f.host.offered.empty());
  EXPECT_EQ(f.write("short", "YQ==").error, kClosed);
  EXPECT_EQ(f.write("0F1E2D3C-4B5A-4697-8877-665544332211", "YQ==").error, kClosed);
  f.host.chosen.reset();
  EXPECT_EQ(f.send({{"op", "choose"}, {"name", "tolvane-finite-pcm.flac"}}).error, kCancelled);
}

TEST(DesktopSaveChannel, AWrongIdLeavesTheOpenSaveUsable) {
  Fixture f;
  std::string id = f.choose("tolvane-rf64.wav");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(f.write("0F1E2D3C-4B5A-4697-8877-665544332211", "YQ==").error, kClosed);
  EXPECT_EQ(f.write(id, "YQ==").value, nlohmann::json(true));
  // A second choose, once confirmed, finds the save open.
  EXPECT_EQ(f.send({{"op", "choose"}, {"name", "tolvane-wav.wav"}}).error,
            "An audio save is already open.");
  EXPECT_EQ(f.send({{"op", "commit"}, {"id", id}, {"bytes", 1}}).value, nlohmann::json(true));
  EXPECT_EQ(read_whole(f.dir / "take.wav"), "a");
}

// Each malformed or failed request closes the save with the default message; the staging file
// goes and the destination stays as it was.
TEST(DesktopSaveChannel, FailedRequestsCloseTheSave) {
  struct Case {
    const char* name;
    nlohmann::json body;  // "id" is filled in
  };
  Case cases[] = {
      {"empty data", {{"op", "write"}, {"data", ""}}},
      {"one character over", {{"op", "write"}, {"data", std::string(174765, 'A')}}},
      {"one byte over", {{"op", "write"}, {"data", base64(std::string(131073, 'x'))}}},
      {"not base64", {{"op", "write"}, {"data", "YQ=\n"}}},
      {"data not text", {{"op", "write"}, {"data", 5}}},
      {"commit with the wrong size", {{"op", "commit"}, {"bytes", 2}}},
      {"commit without a size", {{"op", "commit"}}},
      {"commit with a fraction", {{"op", "commit"}, {"bytes", 1.5}}},
      {"unknown op", {{"op", "rename"}}},
  };
  for (auto& c : cases) {
    Fixture f;
    std::ofstream(f.dir / "take.wav") << "before";
    std::string id = f.choose();
    ASSERT_FALSE(id.empty()) << c.name;
    ASSERT_EQ(f.write(id, "YQ==").value, nlohmann::json(true)) << c.name;
    c.body["id"] = id;
    EXPECT_EQ(f.send(c.body).error, kNotSaved) << c.name;
    EXPECT_FALSE(f.staging_left()) << c.name;
    EXPECT_EQ(read_whole(f.dir / "take.wav"), "before") << c.name;
    EXPECT_EQ(f.write(id, "YQ==").error, kClosed) << c.name;
    EXPECT_EQ(f.send({{"op", "abort"}, {"id", id}}).error, kClosed) << c.name;
  }
}

TEST(DesktopSaveChannel, TheTotalLimitClosesTheSaveOneByteOver) {
  Fixture f({.max_total_bytes = 4});
  std::string id = f.choose();
  EXPECT_EQ(f.write(id, base64("abc")).value, nlohmann::json(true));
  EXPECT_EQ(f.write(id, base64("d")).value, nlohmann::json(true));
  EXPECT_EQ(f.write(id, base64("e")).error, kNotSaved);
  EXPECT_FALSE(f.staging_left());
}

TEST(DesktopSaveChannel, ASecondRequestBeforeTheReplyIsRefused) {
  Fixture f;
  std::string id = f.choose();
  std::optional<SaveReply> first;
  std::optional<SaveReply> second;
  f.channel->receive(true, nlohmann::json({{"op", "write"}, {"id", id}, {"data", "YQ=="}}).dump(),
                     [&](SaveReply r) { first = std::move(r); });
  f.channel->receive(true, nlohmann::json({{"op", "write"}, {"id", id}, {"data", "Yg=="}}).dump(),
                     [&](SaveReply r) { second = std::move(r); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error, kUnavailable);
  ASSERT_TRUE(f.queue.run_until([&] { return first.has_value(); }));
  EXPECT_EQ(first->value, nlohmann::json(true));
  EXPECT_EQ(f.send({{"op", "commit"}, {"id", id}, {"bytes", 1}}).value, nlohmann::json(true));
  EXPECT_EQ(read_whole(f.dir / "take.wav"), "a");
}

TEST(DesktopSaveChannel, AReloadMidSaveCancelsTheReplyAndDropsTheSave) {
  Fixture f;
  std::string id = f.choose();
  std::optional<SaveReply> due;
  f.channel->receive(true, nlohmann::json({{"op", "write"}, {"id", id}, {"data", "YQ=="}}).dump(),
                     [&](SaveReply r) { due = std::move(r); });
  bool closed = false;
  f.channel->close([&] { closed = true; });
  ASSERT_TRUE(f.queue.run_until([&] { return due.has_value() && closed; }));
  EXPECT_EQ(due->error, kCancelled);
  EXPECT_FALSE(due->value.has_value());
  EXPECT_FALSE(f.staging_left());
  EXPECT_EQ(f.write(id, "YQ==").error, kClosed);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "take.wav"));
}

TEST(DesktopSaveChannel, CloseWhileTheDialogIsShownCancelsIt) {
  Fixture f;
  f.host.answer_at_once = false;
  std::optional<SaveReply> reply;
  f.channel->receive(true, R"({"op":"choose","name":"tolvane-wav.wav"})",
                     [&](SaveReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply.has_value());
  f.channel->close();
  ASSERT_TRUE(f.queue.run_until([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->error, kCancelled);
  EXPECT_FALSE(f.staging_left());
  // The channel takes requests again.
  f.host.answer_at_once = true;
  EXPECT_EQ(f.choose().size(), 36u);
}

TEST(DesktopSaveChannel, ErrorMessages) {
  using desktop::SaveFailure;
  struct Case {
    SaveFailure failure;
    const char* message;
  } cases[] = {
      {SaveFailure::posix(ENXIO),
       "The export destination is no longer available. Reconnect it or "
       "choose another destination."},
      {SaveFailure::posix(ESTALE),
       "The export destination is no longer available. Reconnect it or "
       "choose another destination."},
      {SaveFailure::posix(ENOSPC),
       "The export destination ran out of space. Free space or choose another destination."},
      {SaveFailure::file(2),
       "The export destination changed during the save. Choose it again to retry."},
      {SaveFailure::file(3),
       "This volume does not support safely creating a new export. Save to a "
       "local volume and then copy the file."},
      {SaveFailure::file(1), "fallback"},
      {SaveFailure::posix(EACCES), "fallback"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::save_error_message(c.failure, "fallback"), c.message) << c.failure.code;
}

}  // namespace desktop_save_channel_test
