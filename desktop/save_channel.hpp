// The app's end of the page's "monitorPcmFile" channel: it takes one request at a time from the
// server's own page, keeps at most one save open, runs every file operation on one serial queue
// and withdraws everything when the page navigates, its process ends, the server exits or the
// app quits. Its state lives on the main thread; only the queue touches the open save.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/staged_audio.hpp"

namespace desktop {

// A reply carries a value or an error message, never both.
struct SaveReply {
  std::optional<nlohmann::json> value;
  std::string error;
};
using SaveReplyFn = std::move_only_function<void(SaveReply)>;

// The window side the channel needs: the save dialog and the main thread.
class SaveChannelHost {
 public:
  virtual ~SaveChannelHost() = default;
  virtual bool has_window() = 0;
  // Shows the save dialog with the suggested name; `done` runs later on the main thread with the
  // chosen path, or none when the dialog was cancelled or closed.
  virtual void show_save_dialog(const std::string& name,
                                std::move_only_function<void(std::optional<std::string>)> done) = 0;
  // Closes the dialog if one is shown; its `done` then runs with none.
  virtual void cancel_save_dialog() = 0;
  // Runs `work` on the main thread; callable from any thread.
  virtual void post(std::move_only_function<void()> work) = 0;
};

inline constexpr std::size_t kSaveChunkMaxBytes = 131072;
inline constexpr std::size_t kSaveChunkMaxChars = 174764;
inline constexpr std::uint64_t kSaveMaxTotalBytes = 8589934592ULL;

// Strict standard base64: complete four-character groups, padding only at the end.
std::optional<std::string> decode_base64_strict(std::string_view text);
// Whether a chunk of `chunk` bytes may follow `written` bytes of one save.
bool save_chunk_fits(std::uint64_t written, std::uint64_t chunk,
                     std::uint64_t limit = kSaveMaxTotalBytes);
// The page's message for a failure, or `fallback` when none is more specific.
std::string save_error_message(const SaveFailure& failure, std::string_view fallback);
// A new random identifier in its 36-character upper-case text form.
std::optional<std::string> new_uuid_text();

struct SaveChannelOptions {
  ExclusiveRename rename = exclusive_rename;
  std::uint64_t max_total_bytes = kSaveMaxTotalBytes;
};

class SaveChannel : public std::enable_shared_from_this<SaveChannel> {
 public:
  static std::shared_ptr<SaveChannel> create(SaveChannelHost& host,
                                             SaveChannelOptions options = {});
  ~SaveChannel();
  SaveChannel(const SaveChannel&) = delete;
  SaveChannel& operator=(const SaveChannel&) = delete;

  // One message of the page (main thread). `sender_ok` says that the message came from the main
  // frame of the server's page in the channel's own web view; `body` is the message as JSON text.
  void receive(bool sender_ok, std::string_view body, SaveReplyFn reply);
  // Withdraws the dialog, any reply still due and the open save; `completion` runs on the main
  // thread once the queue has dropped the save.
  void close(std::move_only_function<void()> completion = {});

 private:
  SaveChannel(SaveChannelHost& host, SaveChannelOptions options);
  void queue(std::move_only_function<void()> work);
  void finish(std::uint64_t generation, SaveReplyFn reply, SaveReply result);
  void run_queue();
  SaveReply open_save(const std::string& path);
  SaveReply operate(const std::string& op, const std::string& id, const nlohmann::json& body);

  SaveChannelHost& host_;
  SaveChannelOptions options_;
  // Main thread only.
  bool pending_ = false;
  bool dialog_shown_ = false;
  std::uint64_t generation_ = 0;
  // The queue thread only.
  std::unique_ptr<StagedAudio> staged_;
  // The serial queue.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> work_;
  bool stopping_ = false;
  std::thread io_;
};

}  // namespace desktop
