// Reads a WAV file's bytes and finds its "data" chunk by walking the RIFF chunks, so tests can
// use files whose header is longer than the canonical 44 bytes (extensible formats, "fact").
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The offset of the first byte of the data chunk's payload, when the file is RIFF/WAVE.
inline std::optional<std::size_t> wav_data_offset(const std::vector<std::uint8_t>& wav) {
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{wav[at]} | std::uint32_t{wav[at + 1]} << 8 |
           std::uint32_t{wav[at + 2]} << 16 | std::uint32_t{wav[at + 3]} << 24;
  };
  if (wav.size() < 12 || std::string(wav.begin(), wav.begin() + 4) != "RIFF" ||
      std::string(wav.begin() + 8, wav.begin() + 12) != "WAVE")
    return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string id(wav.begin() + at, wav.begin() + at + 4);
    const std::size_t size = le32(at + 4);
    if (id == "data") return at + 8;
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace test_support
