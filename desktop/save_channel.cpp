// The "monitorPcmFile" channel. The main thread owns pending_, generation_ and the dialog; the
// queue thread alone creates, writes, commits and drops the open save, so file work never
// overlaps and runs in the order of the requests. A reply whose generation was withdrawn by
// close() becomes "Audio save was cancelled.".
#include "desktop/save_channel.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "common/random.hpp"

namespace desktop {

namespace {

constexpr std::string_view kRequestUnavailable = "Audio save request unavailable.";
constexpr std::string_view kUnsupportedType = "Unsupported audio export type.";
constexpr std::string_view kSaveClosed = "Audio save is closed.";
constexpr std::string_view kSaveCancelled = "Audio save was cancelled.";
constexpr std::string_view kSaveAlreadyOpen = "An audio save is already open.";
constexpr std::string_view kNoTemporary = "Could not open a temporary file beside the destination.";
constexpr std::string_view kNotSaved =
    "Audio could not be saved. Check the destination and available space.";
constexpr std::string_view kDestinationGone =
    "The export destination is no longer available. Reconnect it or choose another destination.";
constexpr std::string_view kDestinationFull =
    "The export destination ran out of space. Free space or choose another destination.";
constexpr std::string_view kDestinationMoved =
    "The export destination changed during the save. Choose it again to retry.";
constexpr std::string_view kNoSafeCreate =
    "This volume does not support safely creating a new export. Save to a local volume and then "
    "copy the file.";

constexpr std::array<std::string_view, 3> kExportNames = {"tolvane-wav.wav", "tolvane-rf64.wav",
                                                          "tolvane-finite-pcm.flac"};
constexpr std::size_t kUuidTextLength = 36;

SaveReply error_reply(std::string_view text) {
  return SaveReply{std::nullopt, std::string(text)};
}
SaveReply value_reply(nlohmann::json value) {
  return SaveReply{std::move(value), {}};
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last = group + 4 == text.size();
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = text[group + i];
      if (c == '=' && last && i >= 2) {
        ++padding;
        bits <<= 6;
        continue;
      }
      int digit = base64_digit(c);
      if (digit < 0 || padding > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool save_chunk_fits(std::uint64_t written, std::uint64_t chunk, std::uint64_t limit) {
  return written <= limit && chunk <= limit - written;
}

std::string save_error_message(const SaveFailure& failure, std::string_view fallback) {
  if (failure.domain == SaveFailure::Domain::Posix) {
    switch (failure.code) {
      case ENXIO:
      case EBADF:
      case ENODEV:
      case ESTALE:
        return std::string(kDestinationGone);
      case ENOSPC:
        return std::string(kDestinationFull);
      default:
        return std::string(fallback);
    }
  }
  if (failure.code == kDestinationChanged) return std::string(kDestinationMoved);
  if (failure.code == kNoExclusiveRename) return std::string(kNoSafeCreate);
  return std::string(fallback);
}

std::optional<std::string> new_uuid_text() {
  std::array<std::uint8_t, 16> bytes{};
  if (!common::fill_random(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::shared_ptr<SaveChannel> SaveChannel::create(SaveChannelHost& host,
                                                 SaveChannelOptions options) {
  return std::shared_ptr<SaveChannel>(new SaveChannel(host, options));
}

SaveChannel::SaveChannel(SaveChannelHost& host, SaveChannelOptions options)
    : host_(host), options_(options), io_([this] { run_queue(); }) {}

SaveChannel::~SaveChannel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  io_.join();
}

void SaveChannel::run_queue() {
  ::pthread_setname_np(::pthread_self(), "audio-saves");
  for (;;) {
    std::move_only_function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) break;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
  staged_.reset();
}

void SaveChannel::queue(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SaveChannel::finish(std::uint64_t generation, SaveReplyFn reply, SaveReply result) {
  pending_ = false;
  if (generation != generation_) result = error_reply(kSaveCancelled);
  reply(std::move(result));
}

void SaveChannel::receive(bool sender_ok, std::string_view body, SaveReplyFn reply) {
  nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
  if (!sender_ok || pending_ || message.is_discarded() || !message.is_object() ||
      !message.contains("op") || !message["op"].is_string()) {
    reply(error_reply(kRequestUnavailable));
    return;
  }
  pending_ = true;
  std::uint64_t generation = generation_;
  std::string op = message["op"].get<std::string>();
  std::weak_ptr<SaveChannel> weak = weak_from_this();

  if (op == "choose") {
    const auto name = message.find("name");
    bool known = name != message.end() && name->is_string() &&
                 std::find(kExportNames.begin(), kExportNames.end(),
                           name->get_ref<const std::string&>()) != kExportNames.end();
    if (!host_.has_window() || !known) {
      finish(generation, std::move(reply), error_reply(kUnsupportedType));
      return;
    }
    dialog_shown_ = true;
    host_.show_save_dialog(name->get<std::string>(), [weak, generation, reply = std::move(reply)](
                                                         std::optional<std::string> path) mutable {
      auto self = weak.lock();
      if (!self) return;
      self->dialog_shown_ = false;
      if (generation != self->generation_ || !path) {
        self->finish(generation, std::move(reply), error_reply(kSaveCancelled));
        return;
      }
      self->queue([self = self.get(), weak, generation, reply = std::move(reply),
                   path = std::move(*path)]() mutable {
        SaveReply result = self->open_save(path);
        self->host_.post(
            [weak, generation, reply = std::move(reply), result = std::move(result)]() mutable {
              if (auto owner = weak.lock())
                owner->finish(generation, std::move(reply), std::move(result));
            });
      });
    });
    return;
  }

  const auto id = message.find("id");
  if (id == message.end() || !id->is_string() ||
      id->get_ref<const std::string&>().size() != kUuidTextLength) {
    finish(generation, std::move(reply), error_reply(kSaveClosed));
    return;
  }
  queue([this, weak, generation, reply = std::move(reply), op = std::move(op),
         id = id->get<std::string>(), message = std::move(message)]() mutable {
    SaveReply result = operate(op, id, message);
    host_.post([weak, generation, reply = std::move(reply), result = std::move(result)]() mutable {
      if (auto owner = weak.lock()) owner->finish(generation, std::move(reply), std::move(result));
    });
  });
}

SaveReply SaveChannel::open_save(const std::string& path) {
  if (staged_) return error_reply(kSaveAlreadyOpen);
  auto id = new_uuid_text();
  if (!id) return error_reply(kNoTemporary);
  auto staged = StagedAudio::create(path, *id, options_.rename);
  if (!staged) return error_reply(save_error_message(staged.error(), kNoTemporary));
  staged_ = std::move(*staged);
  return value_reply(*id);
}

SaveReply SaveChannel::operate(const std::string& op, const std::string& id,
                               const nlohmann::json& body) {
  if (!staged_ || staged_->id() != id) return error_reply(kSaveClosed);
  std::optional<SaveFailure> failure;
  if (op == "write") {
    const auto data = body.find("data");
    if (data != body.end() && data->is_string() &&
        data->get_ref<const std::string&>().size() <= kSaveChunkMaxChars) {
      auto bytes = decode_base64_strict(data->get_ref<const std::string&>());
      if (bytes && !bytes->empty() && bytes->size() <= kSaveChunkMaxBytes &&
          save_chunk_fits(static_cast<std::uint64_t>(staged_->bytes()), bytes->size(),
                          options_.max_total_bytes)) {
        auto wrote =
            staged_->write({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        if (wrote) return value_reply(true);
        failure = wrote.error();
      }
    }
  } else if (op == "commit") {
    const auto declared = body.find("bytes");
    if (declared != body.end() && declared->is_number_integer()) {
      std::int64_t size = declared->is_number_unsigned()
                              ? (declared->get<std::uint64_t>() > INT64_MAX
                                     ? -1
                                     : static_cast<std::int64_t>(declared->get<std::uint64_t>()))
                              : declared->get<std::int64_t>();
      auto committed = staged_->commit(size);
      if (committed) {
        staged_.reset();
        return value_reply(true);
      }
      failure = committed.error();
    }
  } else if (op == "abort") {
    staged_.reset();
    return value_reply(true);
  }
  staged_.reset();
  if (failure) return error_reply(save_error_message(*failure, kNotSaved));
  return error_reply(kNotSaved);
}

void SaveChannel::close(std::move_only_function<void()> completion) {
  ++generation_;
  if (dialog_shown_) host_.cancel_save_dialog();
  std::weak_ptr<SaveChannel> weak = weak_from_this();
  queue([this, weak, completion = std::move(completion)]() mutable {
    staged_.reset();
    if (completion) host_.post(std::move(completion));
  });
}

}  // namespace desktop
