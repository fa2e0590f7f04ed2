#include "listening/fleet/media.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace listening {
namespace {

constexpr std::uint64_t kPackNow = 30'000'000'000;
const std::string kPackRun = "dddddddddddddddddddddddddddddddd";

FleetListenSession session() {
  return {false, FleetListenBinding{kPackRun, 4, 48000, 480, 2, {1, 2}, SampleFormat::L24}};
}

fleet::PcmBinding grant() {
  return {std::string(32, '1'), std::string(64, '2'), 6, 2880};
}

ListenFrame frame(std::uint64_t sequence, std::uint64_t capture) {
  ListenFrame f;
  f.source_id = "src";
  f.engine_run = kPackRun;
  f.stream_generation = 4;
  f.listen_generation = 6;
  f.sequence = sequence;
  f.monotonic_ns = capture;
  f.rate = 48000;
  f.channels = 2;
  f.frames = 480;
  f.sample_format = SampleFormat::L24;
  f.channel_indices = {1, 2};
  f.data.assign(2880, static_cast<std::uint8_t>(sequence));
  return f;
}

TEST(FleetMediaMessage, FiveStereo24BitFramesFit) {
  std::vector<ListenFrame> frames;
  for (std::uint64_t s = 1; s <= 5; ++s) frames.push_back(frame(s, kPackNow - 10'000'000));
  auto packed = pack_media_message(frames, 7, true, session(), grant(), 3, kPackNow);
  ASSERT_TRUE(packed.has_value());
  const std::vector<std::uint8_t>& m = *packed;
  const std::size_t header_length =
      (std::size_t{m[0]} << 24) | (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
  ASSERT_EQ(m.size(), 4 + header_length + 5 * 2880);
  const std::string header(m.begin() + 4, m.begin() + 4 + static_cast<long>(header_length));
  EXPECT_EQ(header, R"({"schema_version":1,"grant_id":"11111111111111111111111111111111",)"
                    R"("binding_digest":")" +
                        std::string(64, '2') +
                        R"(","generation":"6","credit":"3","age_upper_ms":10,)"
                        R"("sequences":["1","2","3","4","5"],"dropped":"7","discontinuity":true})");
  EXPECT_EQ(m[4 + header_length], 1);
  EXPECT_EQ(m.back(), 5);
}

TEST(FleetMediaMessage, Refusals) {
  struct Case {
    const char* name;
    std::vector<ListenFrame> frames;
    FleetListenSession session;
    std::optional<PackFailure> failure;
    std::uint64_t age_upper_ms = 0;
  };
  ListenFrame other_generation = frame(1, kPackNow);
  other_generation.stream_generation = 5;
  ListenFrame invalid = frame(1, kPackNow);
  invalid.valid = false;
  ListenFrame short_data = frame(1, kPackNow);
  short_data.data.pop_back();
  FleetListenSession closed = session();
  closed.closed = true;
  const std::vector<Case> cases{
      {"99 ms old", {frame(1, kPackNow - 99'000'000)}, session(), std::nullopt, 99},
      {"99.5 ms old rounds up to 100",
       {frame(1, kPackNow - 99'500'000)},
       session(),
       PackFailure::Age},
      {"older than the header allows",
       {frame(1, kPackNow - 250'000'000)},
       session(),
       PackFailure::Invalid},
      {"captured after now", {frame(1, kPackNow + 1)}, session(), PackFailure::Age},
      {"another stream generation", {other_generation}, session(), PackFailure::Invalid},
      {"not valid audio", {invalid}, session(), PackFailure::Invalid},
      {"wrong data length", {short_data}, session(), PackFailure::Invalid},
      {"closed session", {frame(1, kPackNow)}, closed, PackFailure::Invalid},
      {"no binding", {frame(1, kPackNow)}, FleetListenSession{}, PackFailure::Invalid},
      {"sequences not increasing",
       {frame(2, kPackNow), frame(2, kPackNow)},
       session(),
       PackFailure::Invalid},
      {"six frames",
       {frame(1, kPackNow), frame(2, kPackNow), frame(3, kPackNow), frame(4, kPackNow),
        frame(5, kPackNow), frame(6, kPackNow)},
       session(),
       PackFailure::Invalid},
  };
  for (const Case& c : cases) {
    auto packed = pack_media_message(c.frames, 0, false, c.session, grant(), 1, kPackNow);
    if (!c.failure) {
      ASSERT_TRUE(packed) << c.name;
      const std::size_t n = (*packed)[3];
      const auto header =
          nlohmann::json::parse(packed->begin() + 4, packed->begin() + 4 + static_cast<long>(n));
      EXPECT_EQ(header["age_upper_ms"], c.age_upper_ms) << c.name;
      continue;
    }
    ASSERT_FALSE(packed) << c.name;
    EXPECT_EQ(packed.error(), *c.failure) << c.name;
  }
}

}  // namespace
}  // namespace listening
