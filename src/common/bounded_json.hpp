// Sinks that bound a JSON document while it is being written: the write that would pass the
// bound fails, takes none of its bytes and ends the serialisation. A buffer sink therefore never
// holds more than its bound. A sink belongs to the one serialisation that writes into it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace common {

inline constexpr std::size_t kBoundedJson32k = 32'768;
inline constexpr std::size_t kBoundedJson64k = 65'536;

// Appends bytes to buffer when its total stays within 32,768 bytes; otherwise appends nothing
// and fails (kind Other, "Retained PCM aggregate metadata bound").
IoResult<void> write_bounded_32k(std::string& buffer, std::string_view bytes);
// Appends bytes to buffer when its total stays within 65,536 bytes; otherwise appends nothing
// and fails (kind InvalidData, "export job record exceeds 64 KiB envelope").
IoResult<void> write_bounded_64k(std::string& buffer, std::string_view bytes);
// Adds n to used when the sum neither overflows nor passes limit; otherwise leaves used as it
// was and fails (kind Other, "lineage JSON byte bound").
IoResult<void> charge_json_byte_budget(std::uint64_t& used, std::uint64_t limit, std::uint64_t n);

// The 32 KiB sink of recording, segment, recovery and media records.
class BoundedBuffer32k final : public JsonSink {
 public:
  IoResult<void> write_all(std::string_view bytes) override {
    return write_bounded_32k(buffer_, bytes);
  }
  const std::string& text() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
};

// The 64 KiB sink of export jobs, configuration documents and the other whole records.
class BoundedBuffer64k final : public JsonSink {
 public:
  IoResult<void> write_all(std::string_view bytes) override {
    return write_bounded_64k(buffer_, bytes);
  }
  const std::string& text() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
};

// Counts the bytes of a document against a caller's limit without keeping them.
class JsonByteBudget final : public JsonSink {
 public:
  explicit JsonByteBudget(std::uint64_t limit) : limit_(limit) {}
  IoResult<void> write_all(std::string_view bytes) override {
    return charge_json_byte_budget(used_, limit_, bytes.size());
  }
  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t used_ = 0;
  std::uint64_t limit_;
};

// A fixed 16,384-byte JSON text built without allocating, for diagnostic lines written on the
// stack of their printer. Every append fits whole or fails; after one failure the text is
// unusable and every later append fails too.
class BoundedJsonBuffer {
 public:
  static constexpr std::size_t kCapacity = 16'384;

  BoundedJsonBuffer() = default;
  BoundedJsonBuffer(const BoundedJsonBuffer&) = delete;
  BoundedJsonBuffer& operator=(const BoundedJsonBuffer&) = delete;

  [[nodiscard]] bool append(std::string_view bytes) {
    if (failed_ || bytes.size() > kCapacity - used_) {
      failed_ = true;
      return false;
    }
    std::memcpy(storage_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  bool failed() const { return failed_; }
  // The text so far; meaningful only while nothing failed.
  std::string_view view() const { return std::string_view(storage_, used_); }

 private:
  // Left uninitialised: only the first used_ bytes are ever read.
  char storage_[kCapacity];
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Writes the member "channels" of an object held by a pretty writer: the key, ": ", "[", each
// element on its own line one level deeper, then "]" on its own line at the member's level; an
// empty list is "[]". A failed write is kept in the writer's status.
void write_channels_pretty(JsonWriter& w, std::span<const std::uint64_t> channels);

}  // namespace common
