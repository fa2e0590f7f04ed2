#include "audio_monitor/samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_monitor/peak_only.hpp"
#include "audio_monitor/slices.hpp"

namespace {

using audio_monitor::PcmSlice;

PcmSlice one_sample(const std::vector<std::uint8_t>& bytes, int width, bool big) {
  PcmSlice s;
  s.sample_bytes = bytes;
  s.frames = 1;
  s.channels = 1;
  s.channel_stride = width;
  s.frame_stride = width;
  s.width_flag = width == 3;
  s.byte_order_flag = big;
  return s;
}

TEST(AudioSamples, DecodesEachCodingExactly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool big;
    double expected;
  } cases[] = {
      {{0x12, 0x34}, true, 0.1422119140625},
      {{0x12, 0x34}, false, 0.40679931640625},
      {{0x80, 0x00}, true, -1.0},
      {{0x7f, 0xff}, true, 0.999969482421875},
      {{0xff, 0x7f}, false, 0.999969482421875},
      {{0x80, 0x00, 0x00}, true, -1.0},
      {{0x7f, 0xff, 0xff}, true, 1.0 - std::ldexp(1.0, -23)},
      {{0xff, 0xff, 0xff}, true, -std::ldexp(1.0, -23)},
      {{0x00, 0x00, 0x80}, false, -1.0},
      {{0x56, 0x34, 0x12}, false, 0x123456 / 8388608.0},
  };
  for (const Case& c : cases) {
    const int width = static_cast<int>(c.bytes.size());
    const PcmSlice s = one_sample(c.bytes, width, c.big);
    const double v = width == 2
                         ? audio_monitor::read_sample(audio_monitor::PcmSampleReader16{&s}, 0, 0)
                         : audio_monitor::read_sample(audio_monitor::PcmSampleReader24{&s}, 0, 0);
    EXPECT_EQ(v, c.expected) << width << " bytes, big " << c.big;
    EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v);  // exact in single precision
  }
}

TEST(AudioSamples, StridesOffsetsFirstFrameAndSelection) {
  // Two frames of two channels in 4-byte slots, the 24-bit sample in bytes 1..3; byte 0 of a
  // slot is never read, so it holds 0xEE.
  std::vector<std::uint8_t> bytes;
  for (std::int32_t code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
    bytes.push_back(0xee);
    audio_test::append_code(bytes, code * 1000, 3, true);
  }
  PcmSlice s;
  s.sample_bytes = bytes;
  s.frames = 2;
  s.channels = 2;
  s.channel_stride = 4;
  s.frame_stride = 8;
  s.base_offset = 1;
  s.first_frame = 5;  // buffer frame 5 is the slice's frame 0
  s.width_flag = 1;
  s.byte_order_flag = 1;
  const audio_monitor::PcmSampleReader24 all{&s};
  EXPECT_EQ(audio_monitor::read_sample(all, 0, 0), 11000 / 8388608.0);
  EXPECT_EQ(audio_monitor::read_sample(all, 1, 1), 14000 / 8388608.0);
  const std::uint64_t swapped[] = {1, 0};
  const audio_monitor::SelectedChannelReader24 sel{&s, swapped};
  EXPECT_EQ(sel.channels(), 2u);
  EXPECT_EQ(audio_monitor::read_sample(sel, 0, 0), 12000 / 8388608.0);

  // The byte visitor sends the stored bytes per sample in list order here.
  std::string seen;
  audio_monitor::visit_sample_bytes(s, std::span<const std::uint64_t>(swapped),
                                    [&](const std::uint8_t* p, std::uint64_t n) {
                                      seen.append(reinterpret_cast<const char*>(p), n);
                                      EXPECT_EQ(n, 3u);
                                    });
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(std::string(seen.begin(), seen.begin() + 3),
            std::string(reinterpret_cast<const char*>(&bytes[5 * 8 + 4 + 1]), 3));
}

TEST(AudioSamples, ByteVisitorSendsPackedSlicesAsOneRun) {
  const auto bytes =
      audio_test::make_pcm(10, 2, 2, true, [](auto f, auto c) { return 0.001 * (f + c); });
  const PcmSlice s = audio_test::packed_slice(bytes, 2, 2, true, 48000, 3, 4);
  int runs = 0;
  std::string whole;
  audio_monitor::visit_sample_bytes(s, std::nullopt, [&](const std::uint8_t* p, std::uint64_t n) {
    ++runs;
    whole.append(reinterpret_cast<const char*>(p), n);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(whole, std::string(bytes.begin() + 12, bytes.begin() + 28));
  const std::uint64_t identity[] = {0, 1};
  std::string listed;
  audio_monitor::visit_sample_bytes(s, std::span<const std::uint64_t>(identity),
                                    [&](const std::uint8_t* p, std::uint64_t n) {
                                      listed.append(reinterpret_cast<const char*>(p), n);
                                    });
  EXPECT_EQ(listed, whole);
}

TEST(AudioSamples, GeometryCheckRefusesSlicesOutsideTheirBuffer) {
  std::vector<std::uint8_t> bytes(96);
  PcmSlice s;
  s.sample_bytes = bytes;
  s.frames = 12;
  s.channels = 2;
  s.channel_stride = 2;
  s.frame_stride = 4;
  s.width_flag = 0;
  struct Case {
    std::uint64_t first_frame, frames, base_offset, channel_stride, frame_stride;
    bool fits;
  } cases[] = {
      {12, 12, 0, 2, 4, true},              // 24 frames end exactly at 96 bytes
      {12, 13, 0, 2, 4, false},             // one frame past the end
      {0, 12, 5, 2, 8, false},              // 5 + 11*8 + 2 + 2 = 97
      {0, 12, 4, 2, 8, true},               // 4 + 11*8 + 2 + 2 = 96
      {UINT64_MAX, 1, 0, 2, 4, false},      // frame index overflows the multiplication
      {0, 1, UINT64_MAX - 1, 2, 4, false},  // offset overflows the addition
      {0, 2, 0, UINT64_MAX / 2, 4, false},  // channel stride overflows
      {0, 0, 0, 2, 4, false},               // no frames
  };
  for (const Case& c : cases) {
    s.first_frame = c.first_frame;
    s.frames = c.frames;
    s.base_offset = c.base_offset;
    s.channel_stride = c.channel_stride;
    s.frame_stride = c.frame_stride;
    EXPECT_EQ(audio_monitor::slice_geometry_fits(s), c.fits)
        << c.first_frame << " " << c.frames << " " << c.base_offset;
  }
}

audio_monitor::AnalysisMeter loudness(std::uint32_t channels, common::ChannelLayout layout) {
  auto meter = audio_monitor::new_loudness_meter(channels, 48000);
  EXPECT_TRUE(meter);
  EXPECT_TRUE(audio_monitor::set_layout_roles(*meter, layout));
  return std::move(*meter);
}

TEST(AudioSamples, FeedRefusesMismatchedChannelsAndKeepsPeaks) {
  auto meter = loudness(6, common::ChannelLayout::Surround51);
  // -1.0 on the fourth channel only: its sample peak is 1.0, and it adds no loudness.
  const auto bytes =
      audio_test::make_pcm(4800, 6, 2, true, [](auto, auto c) { return c == 3 ? -1.0 : 0.0; });
  const PcmSlice six = audio_test::packed_slice(bytes, 6, 2, true, 48000, 0, 4800);
  ASSERT_TRUE(audio_monitor::feed_meter(meter, audio_monitor::PcmSampleReader16{&six}));
  EXPECT_EQ(audio_monitor::peak_only::prev_true_peak(meter, 3).value() >= 1.0, true);
  EXPECT_EQ(audio_monitor::peak_only::sample_peak(meter, 3).value(), 1.0);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(audio_monitor::feed_meter(meter, audio_monitor::PcmSampleReader16{&six}));
  double momentary = 0;
  ebur128_loudness_momentary(std::get<audio_monitor::LoudnessMeter>(meter).state(), &momentary);
  EXPECT_TRUE(std::isinf(momentary) && momentary < 0) << momentary;

  const std::uint64_t two[] = {0, 1};
  const audio_monitor::SelectedChannelReader16 pair{&six, two};
  EXPECT_FALSE(audio_monitor::feed_meter(meter, pair));
  EXPECT_EQ(audio_monitor::peak_only::sample_peak(meter, 3).value(), 1.0);
  EXPECT_GE(audio_monitor::peak_only::prev_true_peak(meter, 3).value(), 1.0);

  PcmSlice empty = six;
  empty.frames = 0;
  EXPECT_TRUE(audio_monitor::feed_meter(meter, audio_monitor::PcmSampleReader16{&empty}));
  EXPECT_GE(audio_monitor::peak_only::prev_true_peak(meter, 3).value(), 1.0);
}

TEST(AudioSamples, PerCallPeaksFollowTheLastCallAndSinceCreationPeaksStay) {
  auto meter = loudness(2, common::ChannelLayout::StereoLeftRight);
  // A long slice at 64 channels' worth of scratch is fed in pieces; its per-call peak is the
  // largest of its pieces: the loud sample sits in the first piece.
  const auto first =
      audio_test::make_pcm(4800, 2, 2, false, [](auto f, auto) { return f == 10 ? 0.5 : 0.0; });
  const auto second =
      audio_test::make_pcm(4800, 2, 2, false, [](auto f, auto) { return f == 4000 ? -0.25 : 0.0; });
  const PcmSlice a = audio_test::packed_slice(first, 2, 2, false, 48000, 0, 4800);
  const PcmSlice b = audio_test::packed_slice(second, 2, 2, false, 48000, 0, 4800);
  ASSERT_TRUE(audio_monitor::feed_meter(meter, audio_monitor::PcmSampleReader16{&a}));
  EXPECT_EQ(std::get<audio_monitor::LoudnessMeter>(meter).last_sample_peak(0), 0.5);
  ASSERT_TRUE(audio_monitor::feed_meter(meter, audio_monitor::PcmSampleReader16{&b}));
  EXPECT_EQ(std::get<audio_monitor::LoudnessMeter>(meter).last_sample_peak(0), 0.25);
  EXPECT_EQ(audio_monitor::peak_only::sample_peak(meter, 0).value(), 0.5);

  // 64 channels: 256 frames per piece, so 4800 frames are 19 pieces.
  auto wide = audio_monitor::new_peak_only_meter(64, 48000);
  ASSERT_TRUE(wide);
  audio_monitor::AnalysisMeter wide_meter = std::move(*wide);
  const auto many = audio_test::make_pcm(4800, 64, 3, true, [](auto f, auto c) {
    return f == 100 && c == 7 ? 0.75 : (f == 4700 && c == 7 ? 0.5 : 0.0);
  });
  const PcmSlice w = audio_test::packed_slice(many, 64, 3, true, 48000, 0, 4800);
  ASSERT_TRUE(audio_monitor::feed_meter(wide_meter, audio_monitor::PcmSampleReader24{&w}));
  EXPECT_EQ(std::get<audio_monitor::PeakOnlyMeter>(wide_meter).last_sample_peak(7), 0.75);
  EXPECT_GE(audio_monitor::peak_only::prev_true_peak(wide_meter, 7).value(), 0.75);
}

TEST(PeakOnlyMeter, LimitsBlocksAndQueries) {
  auto meter = audio_monitor::new_peak_only_meter(3, 48000);
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter->frames_per_100ms(), 4800u);
  EXPECT_EQ(meter->frames_left_in_block(), 19200u);
  EXPECT_FALSE(audio_monitor::new_peak_only_meter(0, 48000));
  EXPECT_FALSE(audio_monitor::new_peak_only_meter(65, 48000));
  EXPECT_FALSE(audio_monitor::new_peak_only_meter(2, 8));
  EXPECT_FALSE(audio_monitor::new_peak_only_meter(2, 3000000));
  EXPECT_TRUE(audio_monitor::new_peak_only_meter(1, 2822400));
  EXPECT_TRUE(audio_monitor::new_peak_only_meter(1, 16));
  EXPECT_FALSE(audio_monitor::new_loudness_meter(65, 48000));

  audio_monitor::AnalysisMeter m = std::move(*meter);
  const auto loud = audio_test::make_pcm(
      4800, 3, 2, true, [](auto f, auto c) { return audio_test::sine(0.5, 997, f, 48000, c); });
  const auto silent = audio_test::make_pcm(9600, 3, 2, true, [](auto, auto) { return 0.0; });
  const PcmSlice a = audio_test::packed_slice(loud, 3, 2, true, 48000, 0, 4800);
  const PcmSlice quiet = audio_test::packed_slice(silent, 3, 2, true, 48000, 0, 4800);
  ASSERT_TRUE(audio_monitor::feed_meter(m, audio_monitor::PcmSampleReader16{&a}));
  EXPECT_EQ(std::get<audio_monitor::PeakOnlyMeter>(m).frames_left_in_block(), 14400u);
  // The interpolator's history carries the last loud samples into the next call; the call
  // after that holds only silence.
  ASSERT_TRUE(audio_monitor::feed_meter(m, audio_monitor::PcmSampleReader16{&quiet}));
  ASSERT_TRUE(audio_monitor::feed_meter(m, audio_monitor::PcmSampleReader16{&quiet}));
  for (std::uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(audio_monitor::peak_only::prev_true_peak(m, c).value(), 0.0);
    EXPECT_NEAR(audio_monitor::peak_only::true_peak(m, c).value(), 0.5, 0.01);
  }
  EXPECT_FALSE(audio_monitor::peak_only::prev_true_peak(m, 3));
  EXPECT_FALSE(audio_monitor::peak_only::true_peak(m, 3));
  EXPECT_FALSE(audio_monitor::peak_only::true_peak(audio_monitor::AnalysisMeter{}, 0));
}

}  // namespace
