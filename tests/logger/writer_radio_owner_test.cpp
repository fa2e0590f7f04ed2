#include "logger/writer_radio_owner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace logger {
namespace {

constexpr std::string_view kRadioSession = "00112233445566778899aabbccddeeff";
constexpr std::uint64_t kSecond = 1000000000;

// Media that keeps what the owner asked of it.
class RecordingMedia final : public RadioExtentMedia {
 public:
  common::IoResult<void> open(RadioExtentState& extent, const RadioUnit&) override {
    opened.push_back(extent.segment_id);
    return {};
  }
  common::IoResult<void> append(RadioExtentState& extent, const RadioUnit& unit) override {
    if (fail_next) {
      auto e = std::move(*fail_next);
      fail_next.reset();
      return common::io_failure(std::move(e));
    }
    appended.push_back({extent.segment_id, unit.bytes.size()});
    return {};
  }
  common::IoResult<void> finalize(RadioExtentState& extent, std::string_view reason) override {
    closed.push_back({extent.segment_id, std::string(reason)});
    return {};
  }

  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::size_t>> appended;
  std::vector<std::pair<std::string, std::string>> closed;
  std::optional<common::IoError> fail_next;
};

store::SoftwareProducer radio_producer(std::uint64_t epoch = 1) {
  store::SoftwareProducer p;
  p.producer_run_id = "run";
  p.fetch_epoch = epoch;
  return p;
}

struct RadioFixture {
  RecordingMedia media;
  RadioExtentOwner owner{media, std::string(kRadioSession)};
  RecorderSettings settings;
  store::SoftwareProducer producer = radio_producer();
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(70000, 0x55);

  RadioFixture() {
    settings.segment_seconds = 10;
    owner.register_producer("radio", {producer, 0});
  }
  common::IoResult<void> unit(std::size_t length, std::uint64_t now = 0) {
    RadioUnit u;
    u.bytes = std::span<const std::uint8_t>(buffer.data(), length);
    return owner.accept_unit("radio", u, producer, {producer, 0}, now, settings);
  }
};

std::string segment_n(std::uint64_t n) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(n));
  return std::string(kRadioSession) + "-" + digits;
}

TEST(RadioExtentLimit, Table) {
  RadioExtentState extent;
  extent.producer = radio_producer();
  extent.started_ns = 5 * kSecond;
  const auto p = radio_producer();
  EXPECT_FALSE(extent_limit_reached(65307, p, 5 * kSecond, 10, extent));
  EXPECT_TRUE(extent_limit_reached(65308, p, 5 * kSecond, 10, extent));
  EXPECT_TRUE(extent_limit_reached(0, p, 5 * kSecond, 10, extent));
  EXPECT_TRUE(extent_limit_reached(1, radio_producer(2), 5 * kSecond, 10, extent));
  EXPECT_FALSE(extent_limit_reached(1, p, 15 * kSecond - 1, 10, extent));
  EXPECT_TRUE(extent_limit_reached(1, p, 15 * kSecond, 10, extent));
  extent.units = 1023;
  EXPECT_FALSE(extent_limit_reached(1, p, 5 * kSecond, 10, extent));
  extent.units = 1024;
  EXPECT_TRUE(extent_limit_reached(1, p, 5 * kSecond, 10, extent));
  extent.units = 1;
  // Accounted bytes reaching exactly 1 MiB fit; one byte more does not.
  extent.accounted_bytes = 1048576 - 100 - 32;
  EXPECT_FALSE(extent_limit_reached(100, p, 5 * kSecond, 10, extent));
  EXPECT_TRUE(extent_limit_reached(101, p, 5 * kSecond, 10, extent));
  extent.accounted_bytes = ~0ULL - 10;
  EXPECT_TRUE(extent_limit_reached(1, p, 5 * kSecond, 10, extent));
  extent.accounted_bytes = 0;
  extent.finished = true;
  EXPECT_TRUE(extent_limit_reached(1, p, 5 * kSecond, 10, extent));

  EXPECT_EQ(storage_error_code(recording_quota::quota_stop_error(3)), 3);
  EXPECT_EQ(storage_error_code(common::IoError::of_kind(common::IoErrorKind::StorageFull)), 255);
}

TEST(RadioExtentOwnerTest, LargestUnitAndTheThousandTwentyFifth) {
  RadioFixture f;
  ASSERT_TRUE(f.unit(65307).has_value());
  ASSERT_EQ(f.media.opened.size(), 1u);
  EXPECT_EQ(f.media.opened[0], segment_n(1));
  EXPECT_EQ(f.owner.extent("radio")->accounted_bytes, 65307u + 32);

  RadioFixture g;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(g.unit(10).has_value());
  EXPECT_EQ(g.media.opened.size(), 1u);
  ASSERT_TRUE(g.unit(10).has_value());
  ASSERT_EQ(g.media.opened.size(), 2u);
  EXPECT_EQ(g.media.opened[1], segment_n(2));
  ASSERT_EQ(g.media.closed.size(), 1u);
  EXPECT_EQ(g.media.closed[0], std::make_pair(segment_n(1), std::string("extent_limit")));
  EXPECT_EQ(g.owner.extent("radio")->units, 1u);
}

TEST(RadioExtentOwnerTest, AccountedBytesAndTime) {
  RadioFixture f;
  // 15 of the largest units and their headers, then two units that bring the accounted bytes
  // to exactly 1 MiB: they fit; one byte more starts the next extent.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(f.unit(65307).has_value());
  const std::uint64_t used = f.owner.extent("radio")->accounted_bytes;
  const std::uint64_t exact = 1048576 - used - 32;  // more than one unit may hold
  ASSERT_TRUE(f.unit(exact - 40000 - 32).has_value());
  ASSERT_TRUE(f.unit(40000).has_value());
  EXPECT_EQ(f.owner.extent("radio")->accounted_bytes, 1048576u);
  EXPECT_EQ(f.media.opened.size(), 1u);
  ASSERT_TRUE(f.unit(1).has_value());
  EXPECT_EQ(f.media.opened.size(), 2u);

  // The segment length, measured from the extent's first unit.
  RadioFixture t;
  ASSERT_TRUE(t.unit(10, 100 * kSecond).has_value());
  ASSERT_TRUE(t.unit(10, 110 * kSecond - 1).has_value());
  EXPECT_EQ(t.media.opened.size(), 1u);
  ASSERT_TRUE(t.unit(10, 110 * kSecond).has_value());
  EXPECT_EQ(t.media.opened.size(), 2u);
  EXPECT_EQ(t.owner.extent("radio")->started_ns, 110 * kSecond);
}

TEST(RadioExtentOwnerTest, ProducerChangeEndsTheEpoch) {
  RadioFixture f;
  ASSERT_TRUE(f.unit(10).has_value());
  // The producer restarts: registered anew, its next unit closes the extent as a new epoch.
  f.producer = radio_producer(2);
  f.owner.register_producer("radio", {f.producer, 0});
  ASSERT_TRUE(f.unit(10).has_value());
  ASSERT_EQ(f.media.closed.size(), 1u);
  EXPECT_EQ(f.media.closed[0].second, "epoch_changed");
  EXPECT_EQ(f.media.opened.size(), 2u);
  ASSERT_TRUE(f.owner.end_of_stream("radio").has_value());
  EXPECT_EQ(f.media.closed.back().second, "end_of_stream");
  EXPECT_EQ(f.owner.extent("radio"), nullptr);
}

TEST(RadioExtentOwnerTest, RefusalsKeepTheExtent) {
  RadioFixture f;
  ASSERT_TRUE(f.unit(10).has_value());
  // A unit no extent could take is refused once: nothing closes, nothing opens.
  for (std::size_t bad : {std::size_t{0}, std::size_t{65308}}) {
    auto refused = f.unit(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), kRadioUnitOutOfBounds);
  }
  EXPECT_EQ(f.media.opened.size(), 1u);
  EXPECT_TRUE(f.media.closed.empty());
  ASSERT_NE(f.owner.extent("radio"), nullptr);
  EXPECT_EQ(f.owner.extent("radio")->units, 1u);

  // An unbound source and a producer the source is not bound to.
  RadioUnit u;
  u.bytes = std::span<const std::uint8_t>(f.buffer.data(), 5);
  EXPECT_EQ(
      f.owner.accept_unit("other", u, f.producer, {f.producer, 0}, 0, f.settings).error().message(),
      kRadioProducerUnbound);
  const auto stranger = radio_producer(9);
  EXPECT_EQ(
      f.owner.accept_unit("radio", u, stranger, {stranger, 0}, 0, f.settings).error().message(),
      kRadioProducerMismatch);
  f.owner.register_producer("radio", {f.producer, 100});
  EXPECT_EQ(f.owner.accept_unit("radio", u, f.producer, {f.producer, 99}, 0, f.settings)
                .error()
                .message(),
            kRadioProducerMismatch);
  EXPECT_EQ(f.media.opened.size(), 1u);
}

TEST(RadioExtentOwnerTest, OggPagesContinueByOne) {
  RadioFixture f;
  f.producer.ogg_serial = 77;
  f.owner.register_producer("radio", {f.producer, 0});
  const auto page = [&](std::uint32_t sequence) {
    RadioUnit u;
    u.bytes = std::span<const std::uint8_t>(f.buffer.data(), 100);
    u.ogg_page_sequence = sequence;
    return f.owner.accept_unit("radio", u, f.producer, {f.producer, 0}, 0, f.settings);
  };
  ASSERT_TRUE(page(4).has_value());
  ASSERT_TRUE(page(5).has_value());
  EXPECT_EQ(page(7).error().message(), kRadioOggDiscontinuity);
  ASSERT_TRUE(page(6).has_value());
}

TEST(RadioExtentOwnerTest, QuotaStopsCarryTheirCode) {
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);
  RadioFixture f;
  ASSERT_TRUE(f.unit(10).has_value());
  // A coded stop from the append is latched for the source and ends its extent.
  f.media.fail_next = recording_quota::quota_stop_error(0);
  auto stopped = f.unit(10);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(storage_error_code(stopped.error()), 0);
  EXPECT_EQ(ledger->source_stop_state("radio"), 0);
  ASSERT_EQ(f.media.closed.size(), 1u);
  EXPECT_EQ(f.media.closed[0].second, "extent_limit");
  // Every later unit is refused with the latched code, opening nothing.
  auto again = f.unit(10);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(storage_error_code(again.error()), 0);
  EXPECT_EQ(f.media.opened.size(), 1u);

  // Any other append failure drops the extent without closing it.
  recording_quota::InstalledLedger fresh(std::make_shared<recording_quota::QuotaLedger>());
  RadioFixture g;
  ASSERT_TRUE(g.unit(10).has_value());
  g.media.fail_next = common::IoError::from_errno(EIO);
  EXPECT_FALSE(g.unit(10).has_value());
  EXPECT_EQ(g.owner.extent("radio"), nullptr);
  EXPECT_TRUE(g.media.closed.empty());
}

TEST(RadioExtentOwnerTest, ThisBuildHasNoRadioMedia) {
  RadioExtentOwner owner(unavailable_radio_media(), std::string(kRadioSession));
  const auto p = radio_producer();
  owner.register_producer("radio", {p, 0});
  std::vector<std::uint8_t> bytes(10, 1);
  RadioUnit u;
  u.bytes = bytes;
  auto refused = owner.accept_unit("radio", u, p, {p, 0}, 0, RecorderSettings{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), common::IoErrorKind::Unsupported);
  EXPECT_EQ(owner.extent("radio"), nullptr);
}

std::string radio_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RadioExtentOpening, StepsAroundTheMediaFormat) {
  test_support::TempDir dir;
  const std::string root = dir / "root";
  ::mkdir(root.c_str(), 0700);
  RecorderSettings s;
  s.enabled = true;
  s.output_path = root;
  SessionLeaseSlot slot;
  const std::string segment = segment_n(1);
  const auto p = radio_producer();
  const ClockObservation clock{5, "mapped"};

  // Identity and bounds come first.
  EXPECT_EQ(
      open_radio_extent(s, std::string_view(std::string(32, 'a')), slot, segment, p, clock, 0, 0)
          .error()
          .message(),
      kRadioSegmentInvalid);
  EXPECT_EQ(
      open_radio_extent(s, std::nullopt, slot, segment, p, clock, ~0ULL - 5, 0).error().message(),
      kRadioSegmentInvalid);
  // A finite limit needs accounting this build cannot give.
  RecorderSettings limited = s;
  limited.recording_quota.sources.push_back({"radio", 1});
  auto quota = open_radio_extent(limited, kRadioSession, slot, segment, p, clock, 0, 0);
  EXPECT_EQ(recording_quota::quota_stop_code(quota.error()), 2);
  // The media formats are not built: nothing reaches the disk.
  auto unavailable = open_radio_extent(s, kRadioSession, slot, segment, p, clock, 0, 0);
  EXPECT_EQ(unavailable.error().kind(), common::IoErrorKind::Unsupported);
  EXPECT_FALSE(slot.has_value());

  // With documents given, the generic steps run: lease, intent, file, header, digest.
  const RadioDocumentBuilder documents = [](std::string_view, const store::SoftwareProducer&,
                                            const ClockObservation&, std::uint64_t,
                                            bool with_intent) {
    return common::IoResult<RadioExtentDocuments>(RadioExtentDocuments{
        with_intent ? "{\"intent\":1}\n" : "", "{}", std::string(64, 'H') + "producer"});
  };
  auto ledger = std::make_shared<recording_quota::QuotaLedger>();
  recording_quota::InstalledLedger installed(ledger);
  auto opened = open_radio_extent(s, kRadioSession, slot, segment, p, clock, 0, 0, documents);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(slot.has_value());
  EXPECT_EQ(radio_file(root + "/" + segment + ".intent"), "{\"intent\":1}\n");
  EXPECT_EQ(radio_file(root + "/" + segment + ".radioextent"), std::string(64, 'H') + "producer");
  EXPECT_EQ(opened->bytes, 72u);
  EXPECT_EQ(opened->credit->settled(), 13u + 72u);
  EXPECT_EQ(opened->credit->reserved(), 13u + 72u + 32u + 65536u);
  EXPECT_EQ(common::hex_encode_lower(std::span<const std::uint8_t>(opened->digest.finish())),
            common::sha256_hex(std::string(64, 'H') + "producer"));
}

}  // namespace
}  // namespace logger
