// The PCM export intent's strict reading, the plan root's exact bytes and its single newline,
// and the radio header pages.
#include "rtc/pcm_export_records.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

constexpr const char* kIntent =
    R"({"geometry":{"channels":2},"first_frame":48000,)"
    R"("sources":[{"descriptor":{"id":"a"},"frames":96000}],)"
    R"("binding":{"settings_sha256":"s","root_generation":"7","configuration_sha256":"c"},)"
    R"("definition_sha256":"d"})";

TEST(RtcPcmExportRecords, IntentReadsWhole) {
  auto intent = read_intent(kIntent);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->geometry, nlohmann::json({{"channels", 2}}));
  EXPECT_EQ(intent->first_frame, 48000u);
  ASSERT_EQ(intent->sources.size(), 1u);
  EXPECT_EQ(intent->sources[0].frames, 96000u);
  EXPECT_EQ(intent->sources[0].descriptor["id"], "a");
  EXPECT_EQ(intent->binding.root_generation, "7");
  EXPECT_EQ(intent->definition_sha256, "d");
}

TEST(RtcPcmExportRecords, IntentRefusals) {
  const std::string full = kIntent;
  const std::string without_binding =
      R"({"geometry":{},"first_frame":0,"sources":[],"definition_sha256":"d"})";
  const std::string repeated = R"({"settings_sha256":"s","settings_sha256":"s",)"
                               R"("root_generation":"7","configuration_sha256":"c"})";
  EXPECT_FALSE(read_intent(without_binding));
  EXPECT_FALSE(read_binding(repeated));
  EXPECT_FALSE(read_source(R"({"descriptor":{}})"));
  EXPECT_FALSE(read_source(R"({"descriptor":{},"frames":-1})"));
  EXPECT_FALSE(
      read_binding(R"({"settings_sha256":1,"root_generation":"7","configuration_sha256":"c"})"));
  EXPECT_TRUE(
      read_binding(R"({"settings_sha256":"s","root_generation":"7","configuration_sha256":"c"})"));
}

TEST(RtcPcmExportRecords, PlanRootBytes) {
  PcmPlanRoot plan;
  plan.version = 3;
  plan.identity = {{"plan_id", "p1"}};
  plan.root_dev = 2049;
  plan.root_ino = 77;
  plan.index = {{"index", 0}};
  plan.previous_page = {{"previous_page_sha256", nullptr}};
  plan.sources = {{"sources", nlohmann::json::array()}};
  plan.selection = {{"selection", {{"first", 1}}}};
  auto bytes = write_plan_root(plan);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\"version\":3,\"plan_id\":\"p1\",\"root_dev\":2049,\"root_ino\":77,\"index\":0,"
            "\"previous_page_sha256\":null,\"sources\":[],\"selection\":{\"first\":1}}\n");
  PcmPlanRoot huge;
  huge.selection = {{"selection", std::string(70'000, 'x')}};
  EXPECT_FALSE(write_plan_root(huge));
}

TEST(RtcPcmExportRecords, HeaderPages) {
  auto pages_text = [](const std::vector<RadioHeaderPage>& pages) {
    std::string out;
    common::StringSink sink(out);
    common::JsonWriter w(sink);
    w.begin_object();
    write_header_pages(w, pages);
    w.end_object();
    return out;
  };
  EXPECT_EQ(pages_text({}), "{\"pages\":[]}");
  RadioHeaderPage page;
  page.role = HeaderPageRole::Preroll;
  page.offset = 4096;
  page.ordinal = 2;
  page.raw = {'O', 'g', 'g', 'S', 0};
  page.sha256 = std::string(64, 'a');
  EXPECT_EQ(pages_text({page}),
            "{\"pages\":[{\"role\":\"preroll\",\"offset\":4096,\"ordinal\":2,\"raw_bytes\":5,"
            "\"raw_base64\":\"T2dnUwA=\",\"sha256\":\"" +
                std::string(64, 'a') + "\"}]}");
}

}  // namespace
}  // namespace rtc
