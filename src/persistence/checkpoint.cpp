// Checkpoint frames. The structural walk accepts exactly the layout this program writes, so a
// frame from another writer (other block size, linked blocks, missing checksums) is refused
// before the decoder runs; the decoder then verifies the content checksum itself.
#include "persistence/checkpoint.hpp"

#include <lz4frame.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <vector>

#include "common/json.hpp"

namespace persistence {

namespace {

// Fixed sentences.
constexpr std::string_view kFrameIdentity = "checkpoint frame identity/size differs";
constexpr std::string_view kBlockHeaderTruncated = "checkpoint block header truncated";
constexpr std::string_view kBlockBound = "checkpoint block bound differs";
constexpr std::string_view kBlockTruncated = "checkpoint block truncated";
constexpr std::string_view kTrailer = "checkpoint trailing frame or checksum absent";
constexpr std::string_view kDecode = "checkpoint decode/JSON failed";
constexpr std::string_view kExpandedDiffers = "checkpoint expanded length/string differs";
constexpr std::string_view kCompressEmpty = "checkpoint snapshot is empty";
constexpr std::string_view kCompressBound = "checkpoint snapshot exceeds expanded bound";
constexpr std::string_view kCompressFailed = "checkpoint compression failed";

// Magic 0x184D2204, flags 0x6C (version 1, independent blocks, no block checksums, content
// size and content checksum present), block descriptor 0x40 (64 KiB blocks).
constexpr std::array<unsigned char, 6> kFrameHead = {0x04, 0x22, 0x4D, 0x18, 0x6C, 0x40};
constexpr std::size_t kFirstBlock = 15;
constexpr std::uint32_t kMaxBlockBytes = 65536;
constexpr std::uint32_t kUncompressedBit = 0x80000000u;
// The decoder's name for an expansion that disagrees with the header's content size.
constexpr std::string_view kDecoderSizeError = "ERROR_frameSize_wrong";

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

std::uint64_t read_le64(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Header and block walk; returns nothing when the frame has the layout.
std::expected<void, std::string> check_frame_structure(std::string_view frame,
                                                       std::uint64_t declared_length) {
  if (declared_length > kMaxCheckpointExpandedBytes || frame.size() < kMinCheckpointFrameBytes) {
    return refuse(kFrameIdentity);
  }
  for (std::size_t i = 0; i < kFrameHead.size(); ++i) {
    if (static_cast<unsigned char>(frame[i]) != kFrameHead[i]) return refuse(kFrameIdentity);
  }
  if (read_le64(frame, 6) != declared_length) return refuse(kFrameIdentity);

  std::size_t at = kFirstBlock;
  for (;;) {
    if (frame.size() - at < 4) return refuse(kBlockHeaderTruncated);
    const std::uint32_t word = read_le32(frame, at);
    at += 4;
    if (word == 0) break;
    const std::uint32_t size = word & ~kUncompressedBit;
    if (size < 1 || size > kMaxBlockBytes) return refuse(kBlockBound);
    if (frame.size() - at < size) return refuse(kBlockTruncated);
    at += size;
  }
  if (frame.size() - at != 4) return refuse(kTrailer);
  return {};
}

struct DecompressionContextFree {
  void operator()(LZ4F_dctx* ctx) const { LZ4F_freeDecompressionContext(ctx); }
};

// Expands the whole frame into exactly declared_length bytes; any decoder error, a short or
// long expansion, or unconsumed input fails.
std::expected<std::string, std::string> decode_frame(std::string_view frame,
                                                     std::uint64_t declared_length,
                                                     bool& length_differs) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return refuse(kDecode);
  std::unique_ptr<LZ4F_dctx, DecompressionContextFree> ctx(raw);

  // One spare byte shows an expansion longer than declared.
  std::string out(static_cast<std::size_t>(declared_length) + 1, '\0');
  std::size_t produced = 0;
  std::size_t consumed = 0;
  std::size_t hint = 1;
  while (consumed < frame.size()) {
    std::size_t in_size = frame.size() - consumed;
    std::size_t out_size = out.size() - produced;
    hint = LZ4F_decompress(ctx.get(), out.data() + produced, &out_size, frame.data() + consumed,
                           &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      // The decoder checks the declared content size itself.
      length_differs = std::string_view(LZ4F_getErrorName(hint)) == kDecoderSizeError;
      return refuse(length_differs ? kExpandedDiffers : kDecode);
    }
    produced += out_size;
    consumed += in_size;
    if (hint == 0) break;
    if (in_size == 0 && out_size == 0) break;
  }
  if (hint != 0 || consumed != frame.size()) return refuse(kDecode);
  if (produced != declared_length) {
    length_differs = true;
    return refuse(kExpandedDiffers);
  }
  out.resize(produced);
  return out;
}

// Every string of the document, member names included, within the bound; iterative so that a
// deeply nested document cannot exhaust the stack (the parser already bounds the depth).
bool strings_within_bound(const nlohmann::json& document) {
  std::vector<const nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      if (value->get_ref<const std::string&>().size() > kMaxCheckpointStringBytes) return false;
    } else if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        if (key.size() > kMaxCheckpointStringBytes) return false;
        pending.push_back(&member);
      }
    } else if (value->is_array()) {
      for (const nlohmann::json& element : *value) pending.push_back(&element);
    }
  }
  return true;
}

}  // namespace

std::expected<nlohmann::json, std::string> expand_checkpoint(std::string_view frame,
                                                             std::uint64_t declared_length) {
  if (auto checked = check_frame_structure(frame, declared_length); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  bool length_differs = false;
  auto expanded = decode_frame(frame, declared_length, length_differs);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  // The JSON reader allows only JSON white space (space, tab, LF, CR) after the document.
  auto document = common::parse_json_value(*expanded);
  if (!document) return refuse(kDecode);
  if (!strings_within_bound(*document)) return refuse(kExpandedDiffers);
  return std::move(*document);
}

std::expected<std::string, std::string> compress_checkpoint(std::string_view snapshot_text) {
  // A content size of 0 would be left out of the header, which the layout requires.
  if (snapshot_text.empty()) return refuse(kCompressEmpty);
  if (snapshot_text.size() > kMaxCheckpointExpandedBytes) return refuse(kCompressBound);
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockIndependent;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  preferences.frameInfo.frameType = LZ4F_frame;
  preferences.frameInfo.contentSize = snapshot_text.size();
  std::string frame(LZ4F_compressFrameBound(snapshot_text.size(), &preferences), '\0');
  const std::size_t written = LZ4F_compressFrame(frame.data(), frame.size(), snapshot_text.data(),
                                                 snapshot_text.size(), &preferences);
  if (LZ4F_isError(written)) return refuse(kCompressFailed);
  frame.resize(written);
  return frame;
}

std::expected<std::optional<std::string>, std::string> compress_checkpoint(
    const nlohmann::json& document, std::string_view snapshot_text) {
  if (snapshot_text.size() < kMinCompressedCheckpointBytes ||
      snapshot_text.size() > kMaxCheckpointExpandedBytes || !strings_within_bound(document)) {
    return std::optional<std::string>();
  }
  auto frame = compress_checkpoint(snapshot_text);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Compression must pay for the worker's decode reservation.
  if (frame->size() > snapshot_text.size() - frame->size()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*frame));
}

}  // namespace persistence
