// Audio I/O stored records: the endpoints document, directions and identifier kinds.
#include "audio_io/saved.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace audio_io {
namespace {

// The refusal's sentence without the position that follows it.
std::string sentence(const std::string& error) {
  return error.substr(0, error.find(" at line "));
}

TEST(AudioIoSaved, DocumentMembers) {
  auto saved = read_saved(R"({"revision":3,"schema_version":1,"endpoints":[{"endpoint_id":"a"}]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->schema_version, 1u);
  EXPECT_EQ(saved->revision, 3u);
  ASSERT_EQ(saved->endpoints.size(), 1u);
  EXPECT_EQ(saved->endpoints[0]["endpoint_id"], "a");

  const std::pair<const char*, const char*> refused[] = {
      {R"({"schema_version":1,"endpoints":[]})", "missing field `revision`"},
      {R"({"schema_version":1,"revision":1,"endpoints":[],"extra":0})",
       "unknown field `extra`, expected one of `schema_version`, `revision`, `endpoints`"},
      {R"({"schema_version":1,"revision":1,"revision":2,"endpoints":[]})",
       "duplicate field `revision`"},
      {R"({"schema_version":1,"revision":1,"endpoints":{}})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, expected] : refused) {
    auto r = read_saved(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(sentence(r.error()), expected);
  }
}

TEST(AudioIoSaved, DirectionsAndIdentifierKinds) {
  EXPECT_EQ(*read_direction(R"("capture")"), Direction::Capture);
  EXPECT_EQ(*read_direction(R"("playback")"), Direction::Playback);
  EXPECT_EQ(sentence(read_direction(R"("Capture")").error()),
            "unknown variant `Capture`, expected `capture` or `playback`");

  EXPECT_EQ(*read_identifier_kind("usb_product"), IdentifierKind::UsbProduct);
  EXPECT_EQ(read_identifier_kind("vendor").error(),
            "unknown variant `vendor`, expected one of `serial`, `usb_vendor`, `usb_product`, "
            "`pci_vendor`, `pci_device`, `modalias`");

  auto identity = read_device_identity(R"({"serial":"A1","modalias":"usb:v1234"})");
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->size(), 2u);
  EXPECT_EQ(identity->at(IdentifierKind::Serial), "A1");
  EXPECT_FALSE(read_device_identity(R"({"serial":"A1","uuid":"x"})"));
  EXPECT_FALSE(read_device_identity(R"({"serial":"A1","serial":"B2"})"));
  EXPECT_FALSE(read_device_identity(R"(["serial"])"));
}

}  // namespace
}  // namespace audio_io
