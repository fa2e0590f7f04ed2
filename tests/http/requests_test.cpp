// The operator request records: exact member names and tag values, refusals that name the
// offender and list the allowed names in declared order, and the records fixed here.
#include "http/requests.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace http {
namespace {

using test_support::text_error;

template <class T>
std::expected<T, std::string> read_request_text(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(node.error());
  auto value = common::read_json_node<T>(*node);
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

TEST(RequestNames, TablesMatchExactlyAndListInDeclaredOrder) {
  EXPECT_EQ(match_member_name(kSourceActionMembers, "action"), 2u);
  EXPECT_EQ(match_member_name(kRecorderSettingsMembers, "storage"), 14u);
  EXPECT_EQ(match_member_name(kOutputInfoMembers, "source_verification"), 6u);
  EXPECT_EQ(match_member_name(kBookmarkSearchMembers, "limit").error(),
            "unknown field `limit`, expected `query` or `after`");
  EXPECT_EQ(match_member_name(kDestinationMembers, "Path").error(),
            "unknown field `Path`, expected `path` or `storage`");
  EXPECT_EQ(match_member_name(kFiniteExportMembers, "frame").error(),
            "unknown field `frame`, expected one of `source_id`, `engine_run`, `pcm_epoch`, "
            "`segment_ids`, `first_sample_position`, `frames`, `format`");
  EXPECT_EQ(match_member_name(kStrictAgeHoursMembers, "days").error(),
            "unknown field `days`, expected `hours`");
  EXPECT_EQ(match_tag_value(kBookmarkOperations, "Search").error(),
            "unknown variant `Search`, expected one of `search`, `save`, `save_clip`, `resolve`, "
            "`preview`");
  EXPECT_EQ(match_tag_value(kStorageVolumeMembers, "fs_type"), 3u);
}

TEST(RequestNames, EnumerationWords) {
  struct Case {
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {text_error<RestartResume>(R"("Off")"),
       "unknown variant `Off`, expected one of `off`, `same_boot_future_only`, `system_clock`"},
      {text_error<storage::StorageKind>(R"("s3")"),
       "unknown variant `s3`, expected one of `local`, `nfs`, `smb`, `s3_fuse`, `sshfs`"},
      {text_error<SourceAction>(R"("restart")"),
       "unknown variant `restart`, expected `start` or `stop`"},
      {text_error<ScheduleAction>(R"("cancel")"),
       "unknown variant `cancel`, expected one of `disable_recording`, `cancel_occurrences`, "
       "`switch_to_continuous`"},
      {text_error<FiniteExportFormat>(R"("rf64")"),
       "unknown variant `rf64`, expected `wav` or `flac`"},
      {text_error<TransferredMediaFormat>(R"("flac")"),
       "unknown variant `flac`, expected one of `wav`, `am824_container`, `mp3`, `ogg_opus`"},
      {text_error<RestartResume>(R"({"off":null,"system_clock":null})"),
       "invalid value: map, expected map with a single key"},
      {text_error<RestartResume>(R"({"off":1})"), "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  EXPECT_EQ(read_request_text<RestartResume>(R"({"same_boot_future_only":null})"),
            RestartResume::SameBootFutureOnly);
  EXPECT_EQ(read_request_text<TransferredMediaFormat>(R"("am824_container")"),
            TransferredMediaFormat::Am824Container);
}

TEST(RequestBookmark, OperationSelectsTheMemberRow) {
  auto search = read_request_text<BookmarkRequest>(R"({"query":"x","operation":"search"})");
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(search->operation, BookmarkOperation::Search);
  ASSERT_EQ(search->body.keys.size(), 1u);
  EXPECT_EQ(search->body.keys[0], "query");
  EXPECT_EQ(test_support::compact(*search), R"({"operation":"search","query":"x"})");

  auto clip = read_request_text<BookmarkRequest>(
      R"({"operation":"save_clip","id":"b","segment_ids":[],"frames":"1"})");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->operation, BookmarkOperation::SaveClip);
  // The members of resolve belong to the bookmark API; they are handed on unchecked.
  auto resolve = read_request_text<BookmarkRequest>(R"({"operation":"resolve","anything":1})");
  ASSERT_TRUE(resolve) << resolve.error();
  auto positional = read_request_text<BookmarkRequest>(R"(["preview","b",1,0,"0","1"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(test_support::compact(*positional), R"(["preview","b",1,0,"0","1"])");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"operation":"search","query":"x","limit":5})",
       "unknown field `limit`, expected `query` or `after`"},
      {R"({"query":"x"})", "missing field `operation`"},
      {R"({"operation":"search","operation":"search"})", "duplicate field `operation`"},
      {R"({"operation":"search","query":"x","query":"y"})", "duplicate field `query`"},
      {R"({"operation":"delete"})",
       "unknown variant `delete`, expected one of `search`, `save`, `save_clip`, `resolve`, "
       "`preview`"},
      {R"({"operation":"save_clip","segment_id":"s"})",
       "unknown field `segment_id`, expected one of `id`, `expected_revision`, `name`, `notes`, "
       "`segment_ids`, `first_frame`, `frames`"},
      {R"({"operation":"save","segment_ids":[]})",
       "unknown field `segment_ids`, expected one of `id`, `expected_revision`, `name`, `notes`, "
       "`segment_id`, `first_frame`, `frames`"},
      {R"(["search","x","y","z"])", "invalid length 3, expected fewer elements in array"},
      {R"("search")", R"(invalid type: string "search", expected internally tagged enum Request)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<BookmarkRequest>(c.text), c.error);
  }
}

TEST(RequestSourceAction, ExactIntegersAndWords) {
  auto action = read_request_text<SourceActionRequest>(
      R"({"action":"stop","expected_config_revision":9007199254740991,"expected_runtime_generation":0})");
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(*action, (SourceActionRequest{9007199254740991ull, 0, SourceAction::Stop}));
  auto positional = read_request_text<SourceActionRequest>(R"([1,2,{"start":null}])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->action, SourceAction::Start);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"expected_config_revision":9007199254740992,"expected_runtime_generation":0,"action":"start"})",
       "identity exceeds exact JSON integer range"},
      {R"({"expected_config_revision":1,"expected_runtime_generation":-1,"action":"start"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"expected_config_revision":1,"expected_runtime_generation":1,"action":"Start"})",
       "unknown variant `Start`, expected `start` or `stop`"},
      {R"({"expected_config_revision":1,"action":"start"})",
       "missing field `expected_runtime_generation`"},
      {R"({"expected_config_revision":1,"expected_runtime_generation":1,"action":"stop","force":true})",
       "unknown field `force`, expected one of `expected_config_revision`, "
       "`expected_runtime_generation`, `action`"},
      {R"({"expected_config_revision":1,"expected_config_revision":1})",
       "duplicate field `expected_config_revision`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<SourceActionRequest>(c.text), c.error);
  }
}

TEST(RequestDestination, FormsAndRefusals) {
  auto destination = read_request_text<Destination>(
      R"({"storage":{"kind":"nfs","mount_point":"/srv/x"},"path":"/srv/x/out.wav"})");
  ASSERT_TRUE(destination) << destination.error();
  EXPECT_EQ(destination->path, "/srv/x/out.wav");
  EXPECT_EQ(destination->storage.kind, storage::StorageKind::Nfs);
  EXPECT_EQ(test_support::compact(*destination),
            R"({"path":"/srv/x/out.wav","storage":{"kind":"nfs","mount_point":"/srv/x",)"
            R"("remote":null,"fs_type":null}})");
  auto positional = read_request_text<Destination>(R"(["/tmp/a.wav",{}])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->storage, storage::StorageVolume{});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"(["/tmp/a.wav"])", "invalid length 1, expected struct Destination with 2 elements"},
      {R"({"path":"/tmp/a.wav"})", "missing field `storage`"},
      {R"({"path":"/tmp/a.wav","storage":{"kind":"s3"}})",
       "unknown variant `s3`, expected one of `local`, `nfs`, `smb`, `s3_fuse`, `sshfs`"},
      {R"({"path":"/tmp/a.wav","storage":{},"mode":"0600"})",
       "unknown field `mode`, expected `path` or `storage`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<Destination>(c.text), c.error);
  }
}

TEST(RequestNames, MemberCheckForOwnersRecords) {
  auto settings = common::parse_json_node(R"({"enabled":true,"output_path":"/a","Enabled":false})");
  ASSERT_TRUE(settings);
  auto refused = check_member_names(*settings, kRecorderSettingsMembers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.substr(0, 42), "unknown field `Enabled`, expected one of `");
  auto repeated = common::parse_json_node(R"({"action":"x","action":"y"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(check_member_names(*repeated, kScheduleActionMembers).error().message,
            "duplicate field `action`");
  auto fine = common::parse_json_node(
      R"({"expected_generation":1,"action":"disable_recording","occurrence_ids":[]})");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(check_member_names(*fine, kScheduleActionMembers));
}

}  // namespace
}  // namespace http
