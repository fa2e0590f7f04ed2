#include "listening/frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace listening {
namespace {

constexpr std::uint64_t kFrameNow = 10'000'000'000;
const std::string kFrameRun = "0123456789abcdef0123456789abcdef";

ListenProfile profile(std::uint32_t rate = 48000, SampleFormat format = SampleFormat::L16) {
  return {"src-1", 4, rate, format};
}

FrameIdentity identity(std::uint64_t capture = kFrameNow) {
  return {kFrameRun, 2, 3, 1, capture};
}

std::expected<ListenFrame, std::string_view> build(std::vector<std::uint64_t> channels,
                                                   std::size_t bytes, FrameIdentity id = identity(),
                                                   ListenProfile p = profile(),
                                                   std::optional<SampleFormat> requested = {}) {
  return build_listen_frame(p, std::move(id), channels, requested.value_or(p.sample_format),
                            std::vector<std::uint8_t>(bytes, 1), kFrameNow);
}

TEST(ListenFrame, BuildChecksInOrder) {
  auto mono = build({1}, 960);
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(mono->frames, 480u);
  EXPECT_EQ(mono->data.size(), 960u);
  EXPECT_EQ(mono->sequence, 1u);

  FrameIdentity upper = identity();
  upper.engine_run = "0123456789ABCDEF0123456789ABCDEF";
  FrameIdentity short_run = identity();
  short_run.engine_run.pop_back();
  FrameIdentity long_run = identity();
  long_run.engine_run += "0";
  FrameIdentity no_stream = identity();
  no_stream.stream_generation = 0;
  FrameIdentity no_listen = identity();
  no_listen.listen_generation = 0;
  struct Case {
    const char* name;
    std::expected<ListenFrame, std::string_view> result;
    std::string_view error;  // empty: built
  };
  const std::vector<Case> cases{
      {"959 bytes", build({1}, 959), kInvalidByteCountOrSelection},
      {"stereo 24-bit at 96 kHz",
       build({2, 1}, 5760, identity(), profile(96000, SampleFormat::L24)), ""},
      {"44.1 kHz mono 24-bit", build({1}, 1323, identity(), profile(44100, SampleFormat::L24)), ""},
      {"unsupported rate", build({1}, 640, identity(), profile(32000)), kInvalidPcmProfile},
      {"another requested format", build({1}, 960, identity(), profile(), SampleFormat::L24),
       kInvalidPcmProfile},
      {"bad source id", build({1}, 960, identity(), ListenProfile{"a b", 4, 48000}),
       kInvalidPcmProfile},
      {"channel 0", build({0}, 960), kInvalidByteCountOrSelection},
      {"channel beyond the source", build({5}, 960), kInvalidByteCountOrSelection},
      {"the same channel twice", build({1, 1}, 1920), kInvalidByteCountOrSelection},
      {"three channels", build({1, 2, 3}, 2880), kInvalidByteCountOrSelection},
      {"upper-case engine run", build({1}, 960, upper), ""},
      {"31-character engine run", build({1}, 960, short_run), kInvalidPcmGeneration},
      {"33-character engine run", build({1}, 960, long_run), kInvalidPcmGeneration},
      {"stream generation 0", build({1}, 960, no_stream), kInvalidPcmGeneration},
      {"listen generation 0", build({1}, 960, no_listen), kInvalidPcmGeneration},
      {"captured 200 ms ago", build({1}, 960, identity(kFrameNow - 200'000'000)), ""},
      {"captured 200 ms and 1 ns ago", build({1}, 960, identity(kFrameNow - 200'000'001)),
       kStaleOrFutureFrame},
      {"captured 1 ns in the future", build({1}, 960, identity(kFrameNow + 1)),
       kStaleOrFutureFrame},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.result.has_value()) << c.name << ": " << c.result.error();
    } else {
      ASSERT_FALSE(c.result.has_value()) << c.name;
      EXPECT_EQ(c.result.error(), c.error) << c.name;
    }
  }
  auto reversed = build({2, 1}, 1920);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->channel_indices, (std::vector<std::uint64_t>{2, 1}));
}

TEST(ListenFrame, CheckAgainstTheLease) {
  ListenFrame frame = *build({1}, 960);
  EXPECT_TRUE(check_listen_frame(frame, 4, SampleFormat::L16, 48000, kFrameNow));
  EXPECT_EQ(check_listen_frame(frame, 4, SampleFormat::L24, 48000, kFrameNow).error(),
            kInvalidProfileOrSelection);
  EXPECT_EQ(check_listen_frame(frame, 4, SampleFormat::L16, 44100, kFrameNow).error(),
            kInvalidProfileOrSelection);
  EXPECT_EQ(check_listen_frame(frame, 4, SampleFormat::L16, 48000, kFrameNow + 200'000'001).error(),
            kStaleOrFutureFrame);
  frame.data.pop_back();
  EXPECT_EQ(check_listen_frame(frame, 4, SampleFormat::L16, 48000, kFrameNow).error(),
            kInvalidByteCount);
}

TEST(ListenFrame, JsonFormAndBase64) {
  std::vector<std::uint8_t> block(960);
  block[0] = 0xFF;
  block[1] = 0x7F;
  auto frame = build_listen_frame(profile(), identity(), std::vector<std::uint64_t>{3},
                                  SampleFormat::L16, std::move(block), kFrameNow);
  ASSERT_TRUE(frame);
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  write_listen_frame(w, *frame);
  EXPECT_TRUE(text.starts_with(
      R"({"protocol":1,"type":"pcm","source_id":"src-1","engine_run":")" + kFrameRun +
      R"(","stream_generation":2,"listen_generation":3,"sequence":1,"monotonic_ns":10000000000,)"
      R"("rate":48000,"channels":1,"frames":480,"sample_format":"S16LE","channel_indices":[3],)"
      R"("valid":true,"data":"/38AAAAA)"))
      << text;
  const std::string data = nlohmann::json::parse(text)["data"];
  EXPECT_EQ(data.size() % 4, 0u);
  EXPECT_EQ(data.size(), 1280u);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5760u})
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(n, 0)).size() % 4, 0u) << n;
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{}), "");
}

TEST(ListenProducer, SequencesSkipOneAfterABreak) {
  ListenBinding binding{profile(), kFrameRun, 3, {1}, SampleFormat::L16};
  ListenProducer producer;
  auto block = [](std::uint64_t generation, std::uint64_t position) {
    return PcmBlock{std::vector<std::uint8_t>(960, 0), generation, position, 480, kFrameNow};
  };
  ASSERT_TRUE(producer.step(binding, block(1, 0), kFrameNow));
  ASSERT_TRUE(producer.step(binding, block(1, 480), kFrameNow));
  // A lost block: the staging queue is emptied and the next sequence jumps by 2.
  ASSERT_TRUE(producer.step(binding, block(1, 1440), kFrameNow));
  auto staged = producer.take_staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].sequence, 4u);
  // Another stream generation is a break too.
  ASSERT_TRUE(producer.step(binding, block(2, 1920), kFrameNow));
  EXPECT_EQ(producer.take_staged().front().sequence, 6u);
  // The staging queue keeps the newest ten.
  for (std::uint64_t i = 0; i < 12; ++i)
    ASSERT_TRUE(producer.step(binding, block(2, 2400 + i * 480), kFrameNow));
  staged = producer.take_staged();
  ASSERT_EQ(staged.size(), kStagedFrameLimit);
  EXPECT_EQ(staged.front().sequence, 9u);
  EXPECT_EQ(staged.back().sequence, 18u);
  // A failed build forgets the continuity: the next block starts afresh without a skip.
  EXPECT_EQ(producer
                .step(binding, PcmBlock{std::vector<std::uint8_t>(10), 2, 8160, 480, kFrameNow},
                      kFrameNow)
                .error(),
            kInvalidByteCountOrSelection);
  ASSERT_TRUE(producer.step(binding, block(2, 99'000), kFrameNow));
  EXPECT_EQ(producer.take_staged().front().sequence, 20u);
}

}  // namespace
}  // namespace listening
