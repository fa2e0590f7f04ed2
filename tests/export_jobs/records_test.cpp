#include "export_jobs/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace export_jobs {
namespace {

model::PcmSourceBinding records_binding() {
  return {.source_id = "s",
          .engine_run = "r",
          .pcm_epoch = 1,
          .is_l24 = false,
          .sample_rate = 48000,
          .channels = 1,
          .coordinates = std::nullopt};
}

std::string pieces_object_text(std::span<const FinitePcmPiece> pieces) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("schema_version").u64(1);
  EXPECT_TRUE(write_pieces_member(w, pieces));
  w.end_object();
  return out;
}

TEST(PcmPieces, EmptyAndMemberWords) {
  EXPECT_EQ(pieces_object_text({}), R"({"schema_version":1,"pieces":[]})");
  const std::string domain =
      R"({"output":"whole_source_pcm","source_id":"s","engine_run":"r","pcm_epoch":"1",)"
      R"("format":"L16","sample_rate":48000,"channels":1,"coordinates":{"kind":"local_delivery"}})";
  FinitePcmPiece piece{.original_span = {.context_sha256 = "c",
                                         .manifest_sha256 = "m",
                                         .wav_sha256 = "w",
                                         .domain = records_binding(),
                                         .source_ticks = {5, 9},
                                         .file_frame_offset = 2,
                                         .original_container_bytes = 100,
                                         .discontinuity_at_start = true},
                       .original_container_bytes = 100,
                       .span = {10, 14},
                       .member = PieceMember::A0,
                       .manifest_sha256 = "m",
                       .wav_sha256 = "w",
                       .context_sha256 = "c",
                       .file_frame_offset = 3,
                       .frames = 4,
                       .source_domain = records_binding(),
                       .source_ticks = {6, 10}};
  EXPECT_EQ(
      pieces_object_text(std::span(&piece, 1)),
      R"({"schema_version":1,"pieces":[{"original_span":{"context_sha256":"c",)"
      R"("manifest_sha256":"m","wav_sha256":"w","domain":)" +
          domain +
          R"(,"source_ticks":{"start":"5","end":"9"},"file_frame_offset":"2",)"
          R"("original_container_bytes":"100","discontinuity_at_start":true},)"
          R"("original_container_bytes":"100","axis":{"start":"10","end":"14"},"member":"a0",)"
          R"("manifest_sha256":"m","wav_sha256":"w","context_sha256":"c",)"
          R"("file_frame_offset":"3","frames":"4","source_domain":)" +
          domain + R"(,"source_ticks":{"start":"6","end":"10"}}]})");
  const std::pair<PieceMember, std::string_view> words[] = {{PieceMember::A0, "a0"},
                                                            {PieceMember::Survivor, "survivor"},
                                                            {PieceMember::A1, "a1"},
                                                            {PieceMember::Single, "single"}};
  for (const auto& [member, word] : words) {
    piece.member = member;
    EXPECT_NE(
        pieces_object_text(std::span(&piece, 1)).find(R"("member":")" + std::string(word) + "\""),
        std::string::npos);
  }
}

TEST(RunRecords, ValueForms) {
  export_jobs::Run plain{.run_ref = "r",
                         .definition_digest = "d",
                         .source_ref = "s",
                         .is_l24 = true,
                         .channels = 8,
                         .sample_rate = 96000};
  EXPECT_EQ(common::dump_json_value(run_value(plain)),
            R"({"channels":8,"definition_digest":"d","members":[],"origin":"native_receiver",)"
            R"("original_bytes":"0","pcm_format":"L24","programme_ref":null,"run_ref":"r",)"
            R"("sample_rate":96000,"source_ref":"s","total_frames":"0"})");
  nlohmann::json document = nlohmann::json::object();
  insert_runs_value(document, {});
  EXPECT_EQ(common::dump_json_value(document), R"({"runs":[]})");
  plain.programme_ref = "p";
  const export_jobs::Run runs[] = {plain, plain};
  insert_runs_value(document, runs);
  EXPECT_EQ(document["runs"].size(), 2u);
  EXPECT_EQ(document["runs"][1]["programme_ref"], "p");
}

}  // namespace
}  // namespace export_jobs
