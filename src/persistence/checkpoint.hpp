// Compressed runtime-state checkpoints carried by audited event batches: one LZ4 frame of a
// single fixed layout (64 KiB independent blocks, content size and content checksum present, no
// block checksums) around the compact JSON text of the snapshot. The frame is walked block by
// block before anything is expanded, so a malformed frame costs no decompression, and the
// declared length caps the expansion at 4 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace persistence {

// Largest expanded checkpoint: the bound of a runtime-state snapshot.
inline constexpr std::uint64_t kMaxCheckpointExpandedBytes = 4194304;
// The shortest frame of the layout: header, one size word, end mark and content checksum.
inline constexpr std::size_t kMinCheckpointFrameBytes = 23;
// Longest string (member names included) an expanded checkpoint may hold.
inline constexpr std::size_t kMaxCheckpointStringBytes = 4096;

// Checks the frame against the layout and the declared expanded length, expands it and parses
// the expanded bytes as one JSON document. Fails with the first broken rule's fixed text.
std::expected<nlohmann::json, std::string> expand_checkpoint(std::string_view frame,
                                                             std::uint64_t declared_length);

// Writes the snapshot text as a frame of the accepted layout; the declared length of the result
// is snapshot_text.size(). Refuses an empty text and one longer than the expanded bound.
std::expected<std::string, std::string> compress_checkpoint(std::string_view snapshot_text);

// Smallest snapshot text worth compressing.
inline constexpr std::size_t kMinCompressedCheckpointBytes = 524'288;

// The snapshot as it travels: nothing when it stays plain (shorter than 512 KiB, longer than the
// expanded bound, a string or member name longer than 4096 bytes, or a frame that would not at
// least halve it), otherwise its frame. Writer failures keep their texts.
std::expected<std::optional<std::string>, std::string> compress_checkpoint(
    const nlohmann::json& document, std::string_view snapshot_text);

}  // namespace persistence
