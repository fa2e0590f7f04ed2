// The analysis against real peers: loudness test signals synthesised with sox as the EBU
// loudness documents describe them, ffmpeg's own loudness meter on the same files, sox's level
// statistics per 100 ms window, and loops made with sox's repeat effect. Each test skips when
// its peer program is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_monitor/kernel.hpp"
#include "audio_monitor/probe.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using audio_monitor::LoudnessStandard;
using audio_test::WindowProbe;
constexpr std::uint8_t kPeerUndeclared = audio_monitor::kUndeclaredLayout;
constexpr auto kPeerMono = static_cast<std::uint8_t>(common::ChannelLayout::Mono);
constexpr auto kPeerStereo = static_cast<std::uint8_t>(common::ChannelLayout::StereoLeftRight);
constexpr auto kPeerSurround50 = static_cast<std::uint8_t>(common::ChannelLayout::Surround50);

bool peer_installed(const char* program) {
  return test_support::run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

#define REQUIRE_PEER(p) \
  if (!peer_installed(p)) GTEST_SKIP() << p << " is not installed (scripts/deps installs it)"

// Runs sox without dither (so that loops stay bit-exact) and with its fixed random seed (so that
// every run measures the same noise: inter-sample peaks of random noise can land anywhere); true
// on success.
bool run_sox(const std::string& args) {
  return test_support::run_program({"sh", "-c", "sox -D -R " + args + " 2>&1"}).status == 0;
}

// A stereo (or `channels`) 24-bit 48 kHz file of 1 kHz sine segments (seconds, dBFS).
std::string sine_segments(const test_support::TempDir& dir, const std::string& name,
                          const std::vector<std::pair<double, double>>& segments, int channels = 2,
                          double hz = 1000) {
  std::ostringstream cmd;
  cmd << "-n -r 48000 -b 24 -c " << channels << " " << dir / name;
  bool first = true;
  for (const auto& [seconds, dbfs] : segments) {
    if (!first) cmd << " :";
    first = false;
    cmd << " synth " << seconds << " sine " << hz << " gain " << dbfs;
  }
  EXPECT_TRUE(run_sox(cmd.str())) << cmd.str();
  return dir / name;
}

std::vector<WindowProbe> probe_file(const std::string& path, std::uint8_t layout,
                                    LoudnessStandard standard = LoudnessStandard::EbuR128Live,
                                    std::uint64_t slice_frames = 0) {
  const auto wav = audio_test::read_wav(path);
  EXPECT_TRUE(wav) << path;
  if (!wav) return {};
  return audio_test::probe_wav(*wav, layout, standard, slice_frames);
}

std::optional<double> json_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

double max_of(const std::vector<WindowProbe>& windows, const char* key) {
  double best = -1000;
  for (const auto& w : windows)
    if (auto v = json_number(w.measurement[key])) best = std::max(best, *v);
  return best;
}

double last_value(const std::vector<WindowProbe>& windows, const char* key) {
  const auto v = json_number(windows.back().measurement[key]);
  EXPECT_TRUE(v) << key;
  return v.value_or(-1000);
}

TEST(LoudnessPeers, EbuMinimumRequirementCases) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-ebu");
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> segments;
    double expected;  // momentary and short-term maxima and integrated loudness
    bool check_maxima;
  };
  const Case cases[] = {
      {"case 1: -23 dBFS for 20 s", {{20, -23}}, -23.0, true},
      {"case 2: -33 dBFS for 20 s", {{20, -33}}, -33.0, true},
      {"case 3: -36, -23, -36 dBFS", {{10, -36}, {60, -23}, {10, -36}}, -23.0, false},
      {"case 4: -72, -36, -23, -36, -72 dBFS",
       {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}},
       -23.0,
       false},
      {"case 5: -26, -20, -26 dBFS", {{20, -26}, {20.1, -20}, {20, -26}}, -23.0, false},
  };
  for (const Case& c : cases) {
    const auto windows = probe_file(sine_segments(dir, "case.wav", c.segments), kPeerStereo);
    ASSERT_FALSE(windows.empty()) << c.name;
    EXPECT_NEAR(last_value(windows, "integrated_lufs"), c.expected, 0.1) << c.name;
    if (c.check_maxima) {
      EXPECT_NEAR(max_of(windows, "momentary_lufs"), c.expected, 0.1) << c.name;
      EXPECT_NEAR(max_of(windows, "short_term_lufs"), c.expected, 0.1) << c.name;
    }
  }

  // Case 6: 5.0 channels, 1 kHz: L and R at -28, C at -24, Ls and Rs at -30 dBFS.
  const double gains[] = {-28, -28, -24, -30, -30};
  std::string merge = "-M";
  for (int c = 0; c < 5; ++c) {
    const std::string name = "ch" + std::to_string(c) + ".wav";
    sine_segments(dir, name, {{20, gains[c]}}, 1);
    merge += " " + dir / name;
  }
  ASSERT_TRUE(run_sox(merge + " " + dir / "surround.wav"));
  const auto surround = probe_file(dir / "surround.wav", kPeerSurround50);
  ASSERT_FALSE(surround.empty());
  EXPECT_NEAR(last_value(surround, "integrated_lufs"), -23.0, 0.1);

  // Case 9: 1.34 s at -20 and 1.66 s at -30 dBFS alternating: short-term loudness constant at
  // -23.0 once 3 s are measured. Case 12: 0.18 s at -20 and 0.22 s at -30: momentary constant.
  std::vector<std::pair<double, double>> slow, fast;
  for (int i = 0; i < 10; ++i) slow.insert(slow.end(), {{1.34, -20}, {1.66, -30}});
  for (int i = 0; i < 50; ++i) fast.insert(fast.end(), {{0.18, -20}, {0.22, -30}});
  const auto case9 = probe_file(sine_segments(dir, "case9.wav", slow), kPeerStereo);
  for (std::size_t i = 29; i < case9.size(); ++i)
    EXPECT_NEAR(json_number(case9[i].measurement["short_term_lufs"]).value_or(0), -23.0, 0.1) << i;
  const auto case12 = probe_file(sine_segments(dir, "case12.wav", fast), kPeerStereo);
  for (std::size_t i = 3; i < case12.size(); ++i)
    EXPECT_NEAR(json_number(case12[i].measurement["momentary_lufs"]).value_or(0), -23.0, 0.1) << i;

  // Maximum short-term and momentary loudness of single bursts at -23 dBFS, whatever their
  // offset within the 100 ms grid: 3 s (short-term) and 0.4 s (momentary) bursts.
  for (double offset : {0.0, 0.05, 0.1}) {
    const auto burst = probe_file(
        sine_segments(dir, "burst.wav", {{1 + offset, -80}, {3, -23}, {1.5, -80}}), kPeerStereo);
    EXPECT_NEAR(max_of(burst, "short_term_lufs"), -23.0, offset == 0.05 ? 0.25 : 0.1) << offset;
    const auto shortburst = probe_file(
        sine_segments(dir, "mburst.wav", {{1 + offset, -80}, {0.4, -23}, {1.5, -80}}), kPeerStereo);
    EXPECT_NEAR(max_of(shortburst, "momentary_lufs"), -23.0, offset == 0.05 ? 1.3 : 0.1) << offset;
  }
  std::cout << "[ SKIPPED  ] EBU cases 7, 8 and the file-based range cases need the EBU's own "
               "files, which this machine does not hold\n";
}

TEST(LoudnessPeers, EbuLoudnessRangeCases) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-lra");
  struct Case {
    std::vector<std::pair<double, double>> segments;
    double expected;
  } cases[] = {
      {{{20, -20}, {20, -30}}, 10},
      {{{20, -20}, {20, -15}}, 5},
      {{{20, -40}, {20, -20}}, 20},
      {{{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 15},
  };
  int n = 1;
  for (const Case& c : cases) {
    const auto windows = probe_file(sine_segments(dir, "lra.wav", c.segments), kPeerStereo);
    ASSERT_FALSE(windows.empty());
    EXPECT_NEAR(last_value(windows, "loudness_range_lu"), c.expected, 1.0) << "range case " << n++;
  }
}

double ffmpeg_true_peak(const std::string& path) {
  const auto out = test_support::run_program(
      {"sh", "-c",
       "ffmpeg -hide_banner -nostats -i " + path +
           " -af ebur128=peak=true -f null - 2>&1 | grep -A1 'True peak:' | tail -1"});
  const auto at = out.out.find("Peak:");
  return at == std::string::npos ? NAN : std::stod(out.out.substr(at + 5));
}

TEST(LoudnessPeers, TruePeakOfSinesBetweenSamples) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-tp");
  // Sines at fs/4, fs/6 and fs/8 whose phase keeps the samples off the crest: the true peak is
  // the sine's own -6 dBFS although the sample peak is lower (+0.2/-0.4 dB). The sine fades in
  // over 100 ms: a tone that starts at full level is a step, and the oversampling filter's
  // ringing on that step is a real inter-sample peak above the sine's own.
  struct Case {
    double hz;
    double phase_degrees;
  } cases[] = {{12000, 45}, {12000, 0}, {8000, 60}, {8000, 30}, {6000, 67.5}, {6000, 22.5}};
  for (const Case& c : cases) {
    const std::string path = dir / "tp.wav";
    std::ostringstream cmd;
    // sox's sine: frequency, DC offset (percent), phase (percent of a cycle).
    cmd << "-n -r 48000 -b 24 -c 2 " << path << " synth 2 sine " << c.hz << " 0 "
        << c.phase_degrees / 3.6 << " gain -6 fade h 0.1 0";
    ASSERT_TRUE(run_sox(cmd.str()));
    const auto windows = probe_file(path, kPeerStereo);
    ASSERT_FALSE(windows.empty());
    const double tp = json_number(windows.back().measurement["true_peak_dbtp"][0]).value_or(-100);
    EXPECT_LE(tp, -6.0 + 0.2) << c.hz << " Hz " << c.phase_degrees;
    EXPECT_GE(tp, -6.0 - 0.4) << c.hz << " Hz " << c.phase_degrees;
    if (peer_installed("ffmpeg")) {
      EXPECT_NEAR(tp, ffmpeg_true_peak(path), 0.2) << c.hz << " Hz " << c.phase_degrees;
    }
  }
}

struct FfmpegFrame {
  double m, s, i, lra;
  std::vector<double> sample_peak, true_peak;
};

std::vector<FfmpegFrame> ffmpeg_frames(const std::string& path) {
  const auto out = test_support::run_program(
      {"sh", "-c",
       "ffmpeg -hide_banner -nostats -v verbose -i " + path +
           " -af ebur128=peak=true+sample:framelog=verbose -f null - 2>&1"});
  std::vector<FfmpegFrame> frames;
  std::istringstream lines(out.out);
  std::string line;
  // "... M: -23.0 S: -23.0     I: -23.0 LUFS   LRA:   0.0 LU  SPK: a b dBFS  FTPK: ... dBFS
  // TPK: a b dBFS"; -inf may stand for any peak.
  const auto after = [](const std::string& text, const char* label) -> std::string {
    const auto at = text.find(label);
    return at == std::string::npos ? std::string() : text.substr(at + std::strlen(label));
  };
  const auto values_until = [](const std::string& text, const char* unit) {
    std::vector<double> v;
    std::istringstream in(text.substr(0, text.find(unit)));
    std::string word;
    while (in >> word) v.push_back(word == "-inf" ? -INFINITY : std::stod(word));
    return v;
  };
  while (std::getline(lines, line)) {
    if (line.find("Parsed_ebur128") == std::string::npos || line.find(" t: ") == std::string::npos)
      continue;
    const auto m = values_until(after(line, " M:"), "S:");
    const auto s = values_until(after(line, " S:"), "I:");
    const auto i = values_until(after(line, " I:"), "LUFS");
    const auto lra = values_until(after(line, " LRA:"), "LU");
    const auto spk = values_until(after(line, " SPK:"), "dBFS");
    const auto tpk = values_until(after(line, " TPK:"), "dBFS");
    if (m.size() != 1 || s.size() != 1 || i.size() != 1 || lra.size() != 1) continue;
    frames.push_back({m[0], s[0], i[0], lra[0], spk, tpk});
  }
  return frames;
}

TEST(LoudnessPeers, AgreesWithFfmpegFrameByFrame) {
  REQUIRE_PEER("sox");
  REQUIRE_PEER("ffmpeg");
  test_support::TempDir dir("tolvane-ffmpeg");
  const std::string files[] = {
      sine_segments(dir, "a.wav", {{10, -36}, {35, -23}, {5, -30}}),
      sine_segments(dir, "b.wav", {{20, -20}, {20, -30}}),
  };
  // A noise file with different channels, measured in 10 ms slices.
  ASSERT_TRUE(run_sox("-n -r 48000 -b 24 -c 2 " + dir / "n.wav" +
                      " synth 35 pinknoise gain -18 remix 1 1v0.5"));
  for (const std::string& path : {files[0], files[1], dir / "n.wav"}) {
    const auto ours = probe_file(path, kPeerStereo, LoudnessStandard::EbuR128Live, 480);
    const auto theirs = ffmpeg_frames(path);
    // ffmpeg finds its true peak through its own resampler, a filter other than the loudness
    // library's: on sines the two agree, on noise their inter-sample peaks differ by up to about
    // half a decibel.
    const bool noise = path == dir / "n.wav";
    ASSERT_FALSE(theirs.empty()) << path;
    ASSERT_EQ(ours.size(), theirs.size()) << path;
    int compared = 0;
    for (std::size_t k = 0; k < ours.size(); ++k) {
      const auto& m = ours[k].measurement;
      const auto& f = theirs[k];
      if (auto v = json_number(m["momentary_lufs"]); v && f.m > -70) {
        EXPECT_NEAR(*v, f.m, 0.1) << path << " M at window " << k;
        ++compared;
      }
      if (auto v = json_number(m["short_term_lufs"]); v && f.s > -70) {
        EXPECT_NEAR(*v, f.s, 0.1) << path << " S at window " << k;
      }
      if (auto v = json_number(m["integrated_lufs"]); v && f.i > -70) {
        EXPECT_NEAR(*v, f.i, 0.1) << path << " I at window " << k;
      }
      if (auto v = json_number(m["loudness_range_lu"])) {
        EXPECT_NEAR(*v, f.lra, 0.5) << path << " LRA at window " << k;
      }
      for (std::size_t c = 0; c < 2 && c < f.sample_peak.size() && c < f.true_peak.size(); ++c) {
        if (auto v = json_number(m["sample_peak_dbfs"][c]); v && std::isfinite(f.sample_peak[c])) {
          EXPECT_NEAR(*v, f.sample_peak[c], 0.05) << path << " sample peak at " << k;
        }
        if (auto v = json_number(m["true_peak_dbtp"][c]); v && std::isfinite(f.true_peak[c])) {
          EXPECT_NEAR(*v, f.true_peak[c], noise ? 0.75 : 0.2) << path << " true peak at " << k;
        }
      }
    }
    EXPECT_GT(compared, 100) << path;
  }
}

// Observations of the packet kernel, fed the file as 1 ms packets of network-order samples the
// way an RTP sender would cut it.
struct KernelPeerSink final : audio_monitor::KernelOutputSink {
  std::vector<audio_monitor::ObservationOutput> observations;
  int gaps = 0;
  int push(audio_monitor::KernelOutput output) override {
    if (auto* o = std::get_if<audio_monitor::ObservationOutput>(&output))
      observations.push_back(std::move(*o));
    else
      ++gaps;
    return 0;
  }
};

TEST(KernelPeers, OneObservationPerWindowAgreesWithFfmpeg) {
  REQUIRE_PEER("sox");
  REQUIRE_PEER("ffmpeg");
  test_support::TempDir dir("tolvane-kernel-peer");
  const std::string path = dir / "k.wav";
  ASSERT_TRUE(run_sox("-n -r 48000 -b 24 -c 2 " + path +
                      " synth 12 pinknoise gain -20 remix 1 1v0.7"));
  const auto wav = audio_test::read_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->width, 3);
  config::SourceConfig source;
  source.source_id = "peer";
  source.channels = 2;
  source.sample_rate = 48000;
  source.format = config::PcmFormat::L24;
  config::AudioQualityConfig settings;
  settings.standard = LoudnessStandard::EbuR128Live;
  auto kernel = audio_monitor::build_kernel(source, settings, 3);
  KernelPeerSink sink;
  constexpr std::uint32_t kFrames = 48;
  std::vector<std::uint8_t> payload(kFrames * 2 * 3);
  std::vector<std::uint64_t> stamps;
  for (std::uint64_t packet = 0; (packet + 1) * kFrames <= wav->frames; ++packet) {
    const std::uint8_t* in = wav->bytes.data() + wav->data_offset + packet * kFrames * 6;
    for (std::size_t i = 0; i < payload.size(); i += 3) {  // little-endian file, network order
      payload[i] = in[i + 2];
      payload[i + 1] = in[i + 1];
      payload[i + 2] = in[i];
    }
    audio_monitor::PacketFacts f;
    f.interval_sequence = packet + 1;
    f.start_frame = packet * kFrames;
    f.run_identity = 1;
    f.order_stamp = 5'000'000'000 + packet * 1'000'000;
    f.frames = kFrames;
    f.channels = 2;
    f.sample_rate = 48000;
    f.wire_format = 2;
    f.frame_stride = 6;
    f.container_width = 3;
    f.pcm_state_code = packet == 0 ? 5 : 1;
    f.sample_width_code = 3;
    ASSERT_EQ(audio_monitor::analyze_owner_packet(&kernel, payload, f,
                                                  "0123456789abcdef0123456789abcdef", nullptr,
                                                  sink),
              0);
    stamps.push_back(f.order_stamp);
  }
  const auto theirs = ffmpeg_frames(path);
  ASSERT_EQ(sink.gaps, 0);
  ASSERT_EQ(sink.observations.size(), wav->frames / 4800);
  ASSERT_GE(theirs.size(), sink.observations.size());
  int compared = 0;
  for (std::size_t k = 0; k < sink.observations.size(); ++k) {
    const auto& o = *sink.observations[k].observation;
    EXPECT_EQ(o.sequence, std::to_string(k + 1));
    // The window completes with the 100th packet of each window.
    EXPECT_EQ(o.observed_ns, std::to_string(stamps[(k + 1) * 100 - 1]));
    const auto& f = theirs[k];
    if (o.measurement.momentary_lufs && f.m > -70) {
      EXPECT_NEAR(*o.measurement.momentary_lufs, f.m, 0.1) << "M at window " << k;
      ++compared;
    }
    if (o.measurement.short_term_lufs && f.s > -70)
      EXPECT_NEAR(*o.measurement.short_term_lufs, f.s, 0.1) << "S at window " << k;
    if (o.measurement.integrated_lufs && f.i > -70)
      EXPECT_NEAR(*o.measurement.integrated_lufs, f.i, 0.1) << "I at window " << k;
  }
  EXPECT_GT(compared, 100);
}

// "Pk lev dB" and "RMS lev dB" of each channel from sox stats.
std::vector<std::pair<double, double>> sox_window_stats(const std::string& path, double start) {
  const auto out = test_support::run_program(
      {"sh", "-c", "sox " + path + " -n trim " + std::to_string(start) + " 0.1 stats 2>&1"});
  std::vector<std::pair<double, double>> result;
  std::istringstream lines(out.out);
  std::string line;
  std::vector<double> peak, rms;
  const auto values = [](const std::string& rest) {
    std::vector<double> v;
    std::istringstream in(rest);
    std::string word;
    while (in >> word) v.push_back(word == "-inf" ? -INFINITY : std::stod(word));
    return v;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Pk lev dB", 0) == 0) peak = values(line.substr(9));
    if (line.rfind("RMS lev dB", 0) == 0) rms = values(line.substr(10));
  }
  // With more than one channel the first column is the overall value.
  const std::size_t skip = peak.size() > 1 ? 1 : 0;
  for (std::size_t c = skip; c < peak.size() && c < rms.size(); ++c)
    result.emplace_back(peak[c], rms[c]);
  return result;
}

TEST(LevelPeers, WindowPeakAndRmsAgreeWithSoxStats) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-stats");
  ASSERT_TRUE(run_sox("-n -r 48000 -b 24 -c 2 " + dir / "s.wav" +
                      " synth 1 pinknoise gain -12 remix 1 1v0.3 : synth 1 sine 440 gain -9"));
  const auto windows = probe_file(dir / "s.wav", kPeerUndeclared);
  ASSERT_EQ(windows.size(), 20u);
  for (std::size_t k : {0u, 3u, 9u, 12u, 19u}) {
    const auto stats = sox_window_stats(dir / "s.wav", 0.1 * static_cast<double>(k));
    ASSERT_EQ(stats.size(), 2u) << k;
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(windows[k].levels.window_sample_peaks[c].value_or(-1000), stats[c].first, 0.011)
          << "peak, window " << k << " channel " << c;
      EXPECT_NEAR(windows[k].levels.rms_dbfs[c].value_or(-1000), stats[c].second, 0.011)
          << "rms, window " << k << " channel " << c;
    }
  }
}

TEST(LevelPeers, SineLoudnessPhaseAndImbalance) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-sine");
  const auto stereo = probe_file(sine_segments(dir, "st.wav", {{5, -23}}), kPeerStereo);
  // Integrated loudness comes from the meter's 0.1 LU histogram; momentary loudness is exact.
  EXPECT_NEAR(last_value(stereo, "integrated_lufs"), -23.0, 0.1);
  EXPECT_NEAR(last_value(stereo, "momentary_lufs"), -23.0, 0.02);
  const auto mono = probe_file(sine_segments(dir, "mono.wav", {{5, -23}}, 1), kPeerMono);
  EXPECT_NEAR(last_value(mono, "integrated_lufs"), -26.0, 0.1);
  EXPECT_NEAR(last_value(mono, "momentary_lufs"), -26.0, 0.02);

  ASSERT_TRUE(run_sox(dir / "st.wav" + " " + dir / "anti.wav remix 1 1v-1"));
  ASSERT_TRUE(run_sox(dir / "st.wav" + " " +
                      dir / "imb.wav remix 1v3.1622776601683795 1v1.5848931924611136"));
  EXPECT_NEAR(*stereo.back().levels.correlation, 1.0, 1e-6);
  const auto anti = probe_file(dir / "anti.wav", kPeerStereo);
  EXPECT_NEAR(*anti.back().levels.correlation, -1.0, 1e-6);
  const auto imbalance = probe_file(dir / "imb.wav", kPeerStereo);  // -13 against -19 dBFS
  EXPECT_NEAR(*imbalance.back().levels.imbalance_db, 6.0, 0.01);
  EXPECT_EQ(imbalance.back().measurement["imbalance_db"], imbalance.back().levels.imbalance_db);
}

TEST(RepeatPeers, SoxLoopsOfNoise) {
  REQUIRE_PEER("sox");
  test_support::TempDir dir("tolvane-repeat");
  ASSERT_TRUE(
      run_sox("-n -r 48000 -b 16 -c 1 " + dir / "noise.wav" + " synth 30 whitenoise gain -20"));
  ASSERT_TRUE(run_sox(dir / "noise.wav" + " " + dir / "loop.wav repeat 2"));
  auto windows = probe_file(dir / "loop.wav", kPeerMono);
  ASSERT_EQ(windows.size(), 900u);
  for (std::size_t k = 0; k + 1 < windows.size(); ++k)
    ASSERT_NE(windows[k].repeated["status"], "suspected_exact_repeated_content") << k;
  EXPECT_EQ(windows.back().repeated["status"], "suspected_exact_repeated_content");
  EXPECT_EQ(windows.back().repeated["period_ms"], 30000);

  // One changed sample in the third play: no detection.
  auto wav = audio_test::read_wav(dir / "loop.wav");
  ASSERT_TRUE(wav);
  wav->bytes[wav->data_offset + 2 * (48000 * 75 + 17)] ^= 1;
  windows = audio_test::probe_wav(*wav, kPeerMono, LoudnessStandard::Bs1770);
  EXPECT_NE(windows.back().repeated["status"], "suspected_exact_repeated_content");

  // A 1.5 s loop is never followed at its own period, which is below 2 s; its repeats 3 s and
  // more apart are exact repetitions within the range of periods, and those may be reported.
  ASSERT_TRUE(
      run_sox("-n -r 48000 -b 16 -c 1 " + dir / "short.wav" + " synth 1.5 whitenoise gain -20"));
  ASSERT_TRUE(run_sox(dir / "short.wav" + " " + dir / "short_loop.wav repeat 19"));
  for (const auto& w : probe_file(dir / "short_loop.wav", kPeerMono)) {
    if (w.repeated["status"] != "suspected_exact_repeated_content") continue;
    const auto period = w.repeated["period_ms"].get<std::uint64_t>();
    ASSERT_GE(period, 3000u);
    ASSERT_EQ(period % 1500, 0u);
  }
  // A 150 s loop lies beyond the longest period: never followed.
  ASSERT_TRUE(
      run_sox("-n -r 48000 -b 16 -c 1 " + dir / "long.wav" + " synth 150 whitenoise gain -20"));
  ASSERT_TRUE(run_sox(dir / "long.wav" + " " + dir / "long_loop.wav repeat 1"));
  const auto long_windows = probe_file(dir / "long_loop.wav", kPeerMono);
  ASSERT_EQ(long_windows.size(), 3000u);
  for (const auto& w : long_windows)
    ASSERT_EQ(w.repeated["status"], "no_qualified_repeat_observed");
}

}  // namespace
