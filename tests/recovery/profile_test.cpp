// The backup data profile's JSON value form.
#include "recovery/profile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace recovery {
namespace {

TEST(BackupProfileValue, MembersAndTheirForms) {
  Profile bare{"profile-1", "events-v1", 1, 2, 3, false, std::nullopt, {}, {}, {}};
  EXPECT_EQ(common::dump_json_value(profile_to_value(bare)),
            R"({"archive_inventory":null,"bookmark_versions":[],"bootstrap_config":1,)"
            R"("editable_config":2,"event_store":"events-v1","id":"profile-1",)"
            R"("logger_settings":3,"pcm_manifests":[],"programme_recording":false,)"
            R"("raw_manifests":[]})");

  Profile full{"p", "e", 4294967295u, 0, 7, true, 9, {2, 1}, {3}, {1, 2}};
  const nlohmann::json value = profile_to_value(full);
  EXPECT_EQ(value["archive_inventory"], 9);
  EXPECT_EQ(value["pcm_manifests"], nlohmann::json({2, 1}));  // list order kept
  EXPECT_EQ(value["bootstrap_config"], 4294967295u);
  EXPECT_EQ(value["programme_recording"], true);
  EXPECT_EQ(value.size(), 10u);
}

}  // namespace
}  // namespace recovery
