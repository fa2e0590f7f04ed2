#include "model/pcm_binding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "store/segment_ownership.hpp"
#include "support/temp_dir.hpp"

#include <fstream>

namespace model {
namespace {

std::string binding_object_text(const PcmSourceBinding& binding) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("kind").string("segment");
  EXPECT_TRUE(write_pcm_source_binding(w, "source_domain", binding));
  w.end_object();
  return out;
}

TEST(PcmSourceBinding, GoldenTexts) {
  PcmSourceBinding local{.source_id = "studio-a",
                         .engine_run = "0123456789abcdef0123456789abcdef",
                         .pcm_epoch = 0,
                         .is_l24 = true,
                         .sample_rate = 48000,
                         .channels = 2,
                         .coordinates = std::nullopt};
  EXPECT_EQ(
      binding_object_text(local),
      R"({"kind":"segment","source_domain":{"output":"whole_source_pcm","source_id":"studio-a",)"
      R"("engine_run":"0123456789abcdef0123456789abcdef","pcm_epoch":"0","format":"L24",)"
      R"("sample_rate":48000,"channels":2,"coordinates":{"kind":"local_delivery"}}})");
  PcmSourceBinding ticks = local;
  ticks.pcm_epoch = 18446744073709551615ull;
  ticks.is_l24 = false;
  ticks.coordinates = SourceTicks{.binding_id = "b1",
                                  .declaration_revision = 3,
                                  .timing_epoch = 0,
                                  .ssrc = 4294967295u,
                                  .payload_type = 97};
  EXPECT_EQ(
      binding_object_text(ticks),
      R"({"kind":"segment","source_domain":{"output":"whole_source_pcm","source_id":"studio-a",)"
      R"("engine_run":"0123456789abcdef0123456789abcdef","pcm_epoch":"18446744073709551615",)"
      R"("format":"L16","sample_rate":48000,"channels":2,"coordinates":{"kind":"source_ticks",)"
      R"("binding_id":"b1","declaration_revision":"3","timing_epoch":"0","ssrc":4294967295,)"
      R"("payload_type":97}}})");
}

TEST(RetentionStamp, NullOwnerAndSortedMembers) {
  const AudioFileIdentity file{.dev = 0x10000000000ull,
                               .ino = 18446744073709551615ull,
                               .mtime = -5,
                               .mtime_nsec = 1,
                               .ctime = 1700000000,
                               .ctime_nsec = 999999999};
  EXPECT_TRUE(retention_stamp(std::nullopt, file).is_null());
  const std::uint64_t before = static_cast<std::uint64_t>(common::wall_clock_unix_ms());
  const nlohmann::json stamp = retention_stamp("writer-1", file);
  const std::uint64_t after = static_cast<std::uint64_t>(common::wall_clock_unix_ms());
  const std::uint64_t completed = stamp.at("completed_unix_ms").get<std::uint64_t>();
  EXPECT_GE(completed, before);
  EXPECT_LE(completed, after);
  EXPECT_EQ(common::dump_json_value(stamp),
            R"({"audio_ctime":1700000000,"audio_ctime_nsec":999999999,"audio_dev":1099511627776,)"
            R"("audio_ino":18446744073709551615,"audio_mtime":-5,"audio_mtime_nsec":1,)"
            R"("completed_unix_ms":)" +
                std::to_string(completed) + R"(,"owner":"writer-1"})");
  // The recorder reads the stamp back as its Ownership record.
  const auto read = store::read_ownership(stamp);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->audio_dev, file.dev);
  EXPECT_EQ(retention_stamp_for("writer-1", file).at("owner"), "writer-1");
}

TEST(RetentionStamp, IdentityOfARealFile) {
  test_support::TempDir dir;
  const std::string path = dir / "a.wav";
  std::ofstream(path) << "RIFF";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const AudioFileIdentity file = audio_file_identity(st);
  EXPECT_EQ(file.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(file.ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(file.mtime, st.st_mtim.tv_sec);
  EXPECT_EQ(file.ctime_nsec, st.st_ctim.tv_nsec);
}

}  // namespace
}  // namespace model
