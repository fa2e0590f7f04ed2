#include "logger/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "archive_fleet/clip.hpp"
#include "logger/segment_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace logger {
namespace {

constexpr std::string_view kWavSegment = "0123456789abcdef0123456789abcdef-0000000000000001";

std::uint32_t le32_at(const WavHeader& h, std::size_t at) {
  return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | std::uint32_t{h[at + 3]} << 24;
}
std::uint16_t le16_at(const WavHeader& h, std::size_t at) {
  return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8);
}

TEST(WavHeader, GoldenBytes) {
  // L16 stereo, 48 kHz, 10 frames: written out byte for byte.
  const std::uint8_t expected[44] = {'R', 'I', 'F',  'F',  76,  0,   0,    0,    'W',  'A', 'V',
                                     'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                     2,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE, 0x02, 0,   4,
                                     0,   16,  0,    'd',  'a', 't', 'a',  40,   0,    0,   0};
  auto h = build_wav_header(2, 2, 10, 48000);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(std::memcmp(h->data(), expected, 44), 0);
}

TEST(WavHeader, SizesAndFields) {
  struct Case {
    const char* name;
    std::uint32_t width, channels;
    std::uint64_t frames;
    std::uint32_t rate;
    std::uint32_t riff, data, byte_rate;
    std::uint16_t block_align;
  };
  const Case cases[] = {
      {"no frames", 2, 2, 0, 48000, 36, 0, 192000, 4},
      {"odd data: L24, 3 channels, 1 frame", 3, 3, 1, 48000, 46, 9, 432000, 9},
      {"64 channels of L24 at 96 kHz", 3, 64, 96000, 96000, 36 + 18432000, 18432000, 18432000, 192},
      {"mono L16 at 44.1 kHz", 2, 1, 44100, 44100, 36 + 88200, 88200, 88200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = build_wav_header(c.width, c.channels, c.frames, c.rate);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(le32_at(*h, 4), c.riff);
    EXPECT_EQ(le32_at(*h, 40), c.data);
    EXPECT_EQ(le32_at(*h, 28), c.byte_rate);
    EXPECT_EQ(le16_at(*h, 32), c.block_align);
    EXPECT_EQ(le16_at(*h, 34), 8 * c.width);
    EXPECT_EQ(le16_at(*h, 22), c.channels);
  }
  // Broken preconditions give the invariant's text, never a header.
  EXPECT_EQ(build_wav_header(2, 2, 1, 32000).error(), kPcmDataFitsRiffChunk);
  EXPECT_EQ(build_wav_header(2, 65, 1, 48000).error(), kPcmDataFitsRiffChunk);
  EXPECT_EQ(build_wav_header(4, 2, 1, 48000).error(), kPcmDataFitsRiffChunk);
  EXPECT_EQ(build_wav_header(2, 1, 2147483648ULL, 48000).error(), kPcmDataFitsRiffChunk);
  // 4,294,967,295 data bytes fit the chunk, but with the pad byte and 36 not the file.
  EXPECT_EQ(build_wav_header(3, 1, 1431655765ULL, 48000).error(), kPcmFitsRiffFile);
  EXPECT_EQ(build_wav_header_for_format(true, 3, 1, 48000), build_wav_header(3, 3, 1, 48000));
}

std::string write_wav(const std::string& path, std::uint32_t width, std::uint32_t channels,
                      std::uint64_t frames, std::uint32_t rate) {
  auto h = build_wav_header(width, channels, frames, rate);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h->data()), 44);
  const std::uint64_t data = frames * channels * width;
  std::string body(data + data % 2, '\0');
  for (std::uint64_t i = 0; i < data; ++i) body[i] = static_cast<char>(i * 7);
  out << body;
  return path;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(WavHeaderPeers, SoxFfprobeAndMediainfoReadEveryGeometry) {
  const bool sox = test_support::run_program({"soxi", "-V0", "/dev/null"}).status >= 0;
  const bool ffprobe = test_support::run_program({"ffprobe", "-version"}).status == 0;
  const bool mediainfo = test_support::run_program({"mediainfo", "--Version"}).status == 0;
  if (!sox && !ffprobe && !mediainfo) GTEST_SKIP() << "soxi, ffprobe and mediainfo are missing";
  test_support::TempDir dir;
  int n = 0;
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    for (std::uint32_t channels : {1u, 3u, 64u}) {
      for (std::uint32_t width : {2u, 3u}) {
        const std::uint64_t frames = 1001;  // odd: L24 with odd channels needs the pad byte
        const std::string name =
            std::to_string(rate) + "-" + std::to_string(channels) + "-" + std::to_string(width);
        SCOPED_TRACE(name);
        const std::string path = write_wav(dir / (name + ".wav"), width, channels, frames, rate);
        ++n;
        if (sox) {
          EXPECT_EQ(trimmed(test_support::run_program({"soxi", "-r", path}).out),
                    std::to_string(rate));
          EXPECT_EQ(trimmed(test_support::run_program({"soxi", "-c", path}).out),
                    std::to_string(channels));
          EXPECT_EQ(trimmed(test_support::run_program({"soxi", "-b", path}).out),
                    std::to_string(8 * width));
          EXPECT_EQ(trimmed(test_support::run_program({"soxi", "-s", path}).out),
                    std::to_string(frames));
        }
        if (ffprobe) {
          const auto probed =
              test_support::run_program({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=sample_rate,channels,bits_per_sample,duration_ts",
                                         "-of", "default=nw=1", path});
          EXPECT_EQ(probed.out, "sample_rate=" + std::to_string(rate) +
                                    "\nchannels=" + std::to_string(channels) +
                                    "\nbits_per_sample=" + std::to_string(8 * width) +
                                    "\nduration_ts=" + std::to_string(frames) + "\n");
        }
        if (mediainfo) {
          // mediainfo counts the data chunk with its pad byte.
          const std::uint64_t data = frames * channels * width;
          const std::uint64_t chunk = data + data % 2;
          const auto info = test_support::run_program(
              {"mediainfo", "--Inform=Audio;%SamplingRate%,%Channels%,%BitDepth%,%StreamSize%",
               path});
          EXPECT_EQ(trimmed(info.out), std::to_string(rate) + "," + std::to_string(channels) + "," +
                                           std::to_string(8 * width) + "," + std::to_string(chunk));
        }
      }
    }
  }
  EXPECT_EQ(n, 18);
}

SegmentManifest wav_manifest() {
  auto m = read_segment_manifest(logger_fixtures::read_fixture("manifest_captured.record.json"));
  if (!m) throw std::runtime_error(m.error());
  return *m;
}

std::expected<void, std::string> wav_accept_timing(const store::HeldRecord&, std::uint64_t) {
  return {};
}
std::expected<void, std::string> wav_accept_clock(const store::CompletionClock&,
                                                  const store::HeldRecord&) {
  return {};
}
bool wav_lineage_fits(const store::Evidence&) {
  return false;
}
const ManifestNeighbourChecks kWavChecks{.check_observer_timing = wav_accept_timing,
                                         .check_completion_clock = wav_accept_clock,
                                         .segment_lineage_unfit = wav_lineage_fits};

common::UniqueFd file_with(const test_support::TempDir& dir, const std::string& name,
                           std::span<const std::uint8_t> bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(MediaPrefix, PcmManifestAndHeaderChecks) {
  const SegmentManifest m = wav_manifest();
  const std::string text = logger_fixtures::read_fixture("manifest_captured.json");
  auto parsed = parse_segment_manifest(text, m.segment_id, kWavChecks);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  auto prefix = media_prefix_of(*parsed);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
  EXPECT_EQ(prefix->kind, SegmentMediaKind::Pcm);
  EXPECT_EQ(prefix->header_length, 44u);
  EXPECT_EQ(prefix->media_bytes, m.bytes);
  EXPECT_EQ(prefix->frames, m.frames);
  EXPECT_EQ(prefix->source_id, m.source_id);
  EXPECT_EQ(prefix->sha256, m.sha256);
  auto header = build_wav_header_for_format(m.format == store::PcmSampleFormat::L24,
                                            static_cast<std::uint32_t>(m.channels), m.frames,
                                            static_cast<std::uint32_t>(m.sample_rate));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(std::memcmp(prefix->header.data(), header->data(), 44), 0);

  test_support::TempDir dir;
  auto good = file_with(dir, "good.wav", *header);
  EXPECT_TRUE(verify_container_header(*parsed, good.get()).has_value());

  // A frame count changed in the manifest against an unchanged file.
  SegmentManifest longer = m;
  longer.frames += 1;
  auto changed = file_with(dir, "changed.wav", *header);
  auto mismatch = verify_container_header(ParsedSegmentManifest(longer), changed.get());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), common::IoErrorKind::InvalidData);
  EXPECT_EQ(mismatch.error().message(), kWavHeaderMismatch);
  // A stray nonzero byte anywhere in the header.
  for (std::size_t at : {0u, 21u, 35u, 43u}) {
    WavHeader stray = *header;
    stray[at] ^= 0x40;
    auto f = file_with(dir, "stray" + std::to_string(at) + ".wav", stray);
    EXPECT_EQ(verify_container_header(*parsed, f.get()).error().message(), kWavHeaderMismatch)
        << at;
  }
  // A short file is the read's own error.
  auto short_file = file_with(dir, "short.wav", std::span(*header).first(43));
  EXPECT_EQ(verify_container_header(*parsed, short_file.get()).error().kind(),
            common::IoErrorKind::UnexpectedEof);

  // The same through the manifest bytes.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto by_bytes = expected_media_prefix(bytes, "0123456789abcdef0123456789abcdef-0000000000000009");
  ASSERT_FALSE(by_bytes.has_value());
  EXPECT_EQ(by_bytes.error().kind(), common::IoErrorKind::InvalidData);
}

TEST(MediaPrefix, RawContainerHeaderChecks) {
  RawSegmentManifest raw;
  raw.segment_id = std::string(kWavSegment);
  raw.physical_channels = 8;
  raw.capture_generation = 3;
  raw.raw_epoch = 5;
  raw.data_records = ~0ULL;
  raw.event_records = 1;
  auto prefix = media_prefix_of(ParsedSegmentManifest(raw));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->header_length, 64u);
  EXPECT_FALSE(prefix->record_total_valid);
  const auto header = build_raw_container_header({8, 3, 5});
  EXPECT_EQ(std::memcmp(prefix->header.data(), header.data(), 64), 0);

  test_support::TempDir dir;
  auto good = file_with(dir, "good.am824raw", header);
  EXPECT_TRUE(verify_container_header(ParsedSegmentManifest(raw), good.get()).has_value());
  // Every named field agrees, but a reserved byte is set.
  auto reserved = header;
  reserved[63] = 1;
  auto bad = file_with(dir, "bad.am824raw", reserved);
  EXPECT_EQ(verify_container_header(ParsedSegmentManifest(raw), bad.get()).error().message(),
            kRawHeaderMismatch);

  // python3 struct reads the header and a record as the format says.
  if (!logger_fixtures::python_available()) GTEST_SKIP() << "python3 is missing";
  RawRecordHeader record;
  record.kind = 1;
  record.flags = 2;
  record.rtp_sequence = 65535;
  record.rtp_timestamp = 4000000000u;
  record.wire_frames = 6;
  record.payload_length = 8 * 6 * 4;
  record.record_length = record.payload_length + 64;
  record.delivered_frame_ordinal = 0x0102030405060708ULL;
  record.host_monotonic_ns = 99;
  record.known_archive_missing_frames = 12;
  record.raw_epoch = 5;
  const auto encoded = encode_raw_record_header(record);
  std::vector<std::uint8_t> container(header.begin(), header.end());
  container.insert(container.end(), encoded.begin(), encoded.end());
  container.resize(container.size() + record.payload_length, 0xAB);
  const std::string path = dir / "peer.am824raw";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(container.data()),
             static_cast<std::streamsize>(container.size()));
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "h=struct.unpack('>8sIIIIQQ24s',b[:64])\n"
      "r=struct.unpack('>IHHHHIIIQQQQQ',b[64:128])\n"
      "print(h[0]==b'TOLV824\\x00',h[1:7],h[7]==bytes(24))\n"
      "print(r)\n"
      "print(len(b)==128+r[7])\n";
  const auto out = test_support::run_program({"python3", "-c", script, path});
  EXPECT_EQ(out.out,
            "True (1, 64, 8, 48000, 3, 5) True\n"
            "(256, 1, 2, 65535, 0, 4000000000, 6, 192, 72623859790382856, 99, 12, 0, 5)\n"
            "True\n");
}

TEST(MediaPrefix, ManifestKinds) {
  const auto failure_of = [](std::string_view text) {
    auto r = parse_segment_manifest(text, kWavSegment, kWavChecks);
    return r ? std::string("parsed") : r.error().message();
  };
  EXPECT_EQ(failure_of(""), kManifestSizeLimit);
  EXPECT_EQ(failure_of(std::string(65537, ' ')), kManifestSizeLimit);
  EXPECT_EQ(failure_of("{"), kMalformedMediaManifest);
  EXPECT_EQ(failure_of("{}"), kMalformedPcmManifest);
  EXPECT_EQ(failure_of(R"({"media_kind":"am824_wire"})"), kMalformedRawManifest);
  EXPECT_EQ(failure_of(R"({"media_kind":"original_radio"})"), kMalformedRadioManifest);
  EXPECT_EQ(failure_of(R"({"media_kind":"flac"})"), kUnsupportedMediaKind);
  EXPECT_EQ(failure_of(R"({"media_kind":1})"), kUnsupportedMediaKind);
  test_support::TempDir dir;
  auto fd = file_with(dir, "x", std::span<const std::uint8_t>());
  EXPECT_EQ(open_verified_radio_extent("{}", kWavSegment, fd.get()).error().message(),
            kRadioMediaUnavailable);
}

// A clip of the description: header, data (pattern), pad byte, and the digest set.
struct Clip {
  ClipInfo info;
  std::vector<std::uint8_t> body;
};

Clip make_clip(std::uint32_t channels, std::uint64_t frames, bool l24, std::uint32_t rate = 48000) {
  Clip c;
  c.info.schema_version = 1;
  c.info.selection = nlohmann::json{{"frames", std::to_string(frames)}};
  c.info.format = l24 ? store::PcmSampleFormat::L24 : store::PcmSampleFormat::L16;
  c.info.channels = static_cast<std::uint16_t>(channels);
  c.info.sample_rate = rate;
  c.info.node_checksum_verified = true;
  auto h = build_wav_header_for_format(l24, channels, frames, rate);
  c.body.assign(h->begin(), h->end());
  const std::uint64_t data = frames * channels * (l24 ? 3 : 2);
  for (std::uint64_t i = 0; i < data; ++i) c.body.push_back(static_cast<std::uint8_t>(i * 13 + 1));
  if (data % 2) c.body.push_back(0);
  c.info.bytes = c.body.size();
  c.info.sha256 = common::sha256_hex(c.body);
  return c;
}

TEST(WavClip, Table) {
  struct Case {
    const char* name;
    std::function<void(Clip&)> change;
    bool invalid;
  };
  const auto redigest = [](Clip& c) { c.info.sha256 = common::sha256_hex(c.body); };
  const Case cases[] = {
      {"valid", [](Clip&) {}, false},
      {"version 2", [](Clip& c) { c.info.schema_version = 2; }, true},
      {"rate 32000", [](Clip& c) { c.info.sample_rate = 32000; }, true},
      {"65 channels", [](Clip& c) { c.info.channels = 65; }, true},
      {"upper-case digest",
       [](Clip& c) {
         for (char& ch : c.info.sha256) ch = static_cast<char>(std::toupper(ch));
       },
       true},
      {"frames with a leading zero", [](Clip& c) { c.info.selection["frames"] = "03"; }, true},
      {"frames 0", [](Clip& c) { c.info.selection["frames"] = "0"; }, true},
      {"frames as a number", [](Clip& c) { c.info.selection["frames"] = 3; }, true},
      {"byte count off by one", [](Clip& c) { c.info.bytes += 1; }, true},
      {"header byte changed",
       [&](Clip& c) {
         c.body[30] ^= 1;
         redigest(c);
       },
       true},
      {"odd data ending in 1",
       [&](Clip& c) {
         c.body.back() = 1;
         redigest(c);
       },
       true},
      {"digest of other bytes", [](Clip& c) { c.body[50] ^= 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip clip = make_clip(3, 3, true);  // D = 27: odd, with a pad byte
    c.change(clip);
    EXPECT_EQ(verify_wav_clip(clip.info, clip.body), c.invalid);
  }
}

TEST(WavClip, SizeBoundIsInclusive) {
  // 44 + 1,048,565 frames x 4 bytes = 4,194,304 bytes exactly.
  Clip exact = make_clip(2, 1048565, false);
  ASSERT_EQ(exact.body.size(), 4194304u);
  EXPECT_FALSE(verify_wav_clip(exact.info, exact.body));
  // One byte more is refused whatever the description says.
  Clip over = exact;
  over.body.push_back(0);
  over.info.bytes = over.body.size();
  over.info.sha256 = common::sha256_hex(over.body);
  EXPECT_TRUE(verify_wav_clip(over.info, over.body));
  // A body shorter than a header.
  Clip tiny = make_clip(1, 1, false);
  tiny.body.resize(40);
  tiny.info.bytes = 40;
  EXPECT_TRUE(verify_wav_clip(tiny.info, tiny.body));
}

}  // namespace
}  // namespace logger
