// The software analysis path against ffmpeg: a test WAV encoded to Ogg Opus and MP3 and decoded
// to 16-bit PCM as an HTTP decoder would, fed through the admission entry in 10 ms blocks and
// measured by the owners; the last published M, S and I agree with ffmpeg's ebur128 on the very
// same PCM, and an evidence entry follows every tenth block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/service.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace software_peer_test {

using namespace audio_monitor;

bool software_peer_installed(const char* program) {
  return test_support::run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

struct PeerLoudness {
  double momentary = NAN;
  double short_term = NAN;
  double integrated = NAN;
};

// ffmpeg's last 100 ms frame line over raw PCM.
PeerLoudness software_peer_ebur128(const std::string& pcm, std::uint32_t rate,
                                   std::uint32_t channels) {
  const auto out = test_support::run_program(
      {"sh", "-c",
       "ffmpeg -hide_banner -nostats -v verbose -f s16le -ar " + std::to_string(rate) + " -ac " +
           std::to_string(channels) + " -i " + pcm +
           " -af ebur128=framelog=verbose -f null - 2>&1 | grep Parsed_ebur128 | grep ' t: ' | "
           "tail -1"});
  PeerLoudness result;
  const auto value_after = [&](const char* label) -> double {
    const auto at = out.out.find(label);
    if (at == std::string::npos) return NAN;
    std::istringstream in(out.out.substr(at + std::strlen(label)));
    std::string word;
    in >> word;
    return word == "-inf" ? -INFINITY : std::stod(word);
  };
  result.momentary = value_after(" M:");
  result.short_term = value_after(" S:");
  result.integrated = value_after(" I:");
  return result;
}

TEST(SoftwareAnalysisPeers, DecodedOpusAndMp3MatchFfmpegLoudness) {
  if (!software_peer_installed("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir dir("tolvane-software-peer");
  const std::string wav = dir / "source.wav";
  // Eight seconds of programme-like audio: pink noise at two levels with a tone on top.
  ASSERT_EQ(test_support::run_program(
                {"sh", "-c",
                 "ffmpeg -hide_banner -v error -y -f lavfi -i "
                 "'anoisesrc=color=pink:seed=7:amplitude=0.2:duration=8' -f lavfi -i "
                 "'sine=frequency=440:duration=8' -filter_complex "
                 "'[0][1]amix=inputs=2,volume=enable=between(t\\,4\\,8):volume=0.4' -ac 2 -ar 48000 " +
                     wav})
                .status,
            0);
  struct Case {
    const char* codec;
    const char* file;
    std::uint32_t rate;
    std::uint32_t channels;
  };
  const std::vector<Case> cases = {{"libopus", "a.ogg", 48000, 2},
                                   {"libopus", "a.ogg", 48000, 1},
                                   {"libmp3lame", "a.mp3", 44100, 2},
                                   {"libmp3lame", "a.mp3", 44100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.rate) + " Hz " +
                 std::to_string(c.channels) + " ch");
    const std::string encoded = dir / c.file;
    const std::string pcm = dir / "decoded.raw";
    ASSERT_EQ(test_support::run_program({"sh", "-c",
                                         "ffmpeg -hide_banner -v error -y -i " + wav + " -c:a " +
                                             c.codec + " -b:a 128k " + encoded})
                  .status,
              0);
    ASSERT_EQ(test_support::run_program(
                  {"sh", "-c",
                   "ffmpeg -hide_banner -v error -y -i " + encoded + " -f s16le -ar " +
                       std::to_string(c.rate) + " -ac " + std::to_string(c.channels) + " " + pcm})
                  .status,
              0);
    std::ifstream in(pcm, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const std::size_t block_bytes = std::size_t{c.rate / 100} * c.channels * 2;
    // Whole 100 ms windows, as ffmpeg logs them.
    const std::size_t blocks = bytes.size() / block_bytes / 10 * 10;
    ASSERT_GT(blocks, 500u);
    // ffmpeg measures exactly the whole blocks the owner will see.
    const std::string whole = dir / "whole.raw";
    {
      std::ofstream out(whole, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(blocks * block_bytes));
    }
    const PeerLoudness peer = software_peer_ebur128(whole, c.rate, c.channels);

    auto service = analysis_rig::make_service(2);
    const std::string id = analysis_rig::source_id(c.rate + c.channels);
    OwnerToken token = analysis_rig::admit(service.context, id, c.channels, c.rate);
    ASSERT_TRUE(token.entry);
    auto reader =
        claim_reader(service.context, token, token.entry, *token.entry_generation);
    ASSERT_TRUE(reader);
    auto handle = new_handle(2, common::make_stop_flag());
    std::vector<AnalysisWorker> workers;
    for (const OwnerDefinition& d : service.owners) workers.push_back(make_analysis_worker(d));
    auto started = start_analysis(handle, std::move(workers), service.context, std::nullopt);
    ASSERT_TRUE(started) << started.error();

    // The feeder: one block at a time, the next once the owner took it (so that nothing goes
    // stale on a loaded machine), draining evidence as the bridge would.
    std::size_t evidence_entries = 0;
    std::uint64_t last_sequence = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
      auto payload = std::make_shared<std::vector<std::uint8_t>>(
          bytes.begin() + static_cast<std::ptrdiff_t>(i * block_bytes),
          bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * block_bytes));
      const std::uint64_t now = common::uptime_raw_now_ns();
      auto r = admit_analysis_block(service.context, token.entry,
                                    analysis_rig::block_at(id, c.rate, c.channels, i, now),
                                    std::move(payload), now);
      ASSERT_EQ(r.outcome, AdmissionOutcome::Admitted) << i;
      while (token.entry->pending.load() != 0 ||
             service.context->admission->handled.load() != i + 1)
        std::this_thread::yield();
      if ((i + 1) % 10 == 0) {
        auto batch = drain_evidence(service.context, *reader, common::uptime_raw_now_ns());
        ASSERT_TRUE(batch) << batch.error() << " at block " << i;
        ASSERT_EQ(batch->entries.size(), 1u) << "block " << i;
        EXPECT_EQ(batch->entries[0].sequence, last_sequence + 1);
        last_sequence = batch->entries[0].sequence;
        ++evidence_entries;
      }
    }
    EXPECT_EQ(evidence_entries, blocks / 10);
    std::shared_ptr<const QualityObservation> last;
    {
      std::lock_guard lock(service.context->publication_mutex);
      last = service.context->publications.at(id).observation;
    }
    ASSERT_TRUE(stop_and_join(*started, true));
    EXPECT_EQ(analysis_rig::drops(service.context, DropReason::StaleInput), 0u);
    EXPECT_EQ(last->sequence, std::to_string(blocks / 10));
    ASSERT_TRUE(last->measurement.momentary_lufs && last->measurement.short_term_lufs &&
                last->measurement.integrated_lufs);
    EXPECT_NEAR(*last->measurement.momentary_lufs, peer.momentary, 0.15);
    EXPECT_NEAR(*last->measurement.short_term_lufs, peer.short_term, 0.15);
    EXPECT_NEAR(*last->measurement.integrated_lufs, peer.integrated, 0.15);
  }
}

}  // namespace software_peer_test
