// Storage volume records: every key optional, kinds exact, both forms, and the compact writer.
#include "storage/volume.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace storage {
namespace {

std::string volume_text(const StorageVolume& volume) {
  std::string out;
  serialize_storage_volume(out, volume);
  return out;
}

TEST(StorageVolumeRecord, DefaultsAndForms) {
  struct Case {
    const char* text;
    StorageVolume expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"(["nfs"])", {StorageKind::Nfs, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"fs_type":"nfs4","kind":"nfs","mount_point":"/srv/a","remote":null})",
       {StorageKind::Nfs, "/srv/a", std::nullopt, "nfs4"}},
      {R"({"kind":{"s3_fuse":null}})",
       {StorageKind::S3Fuse, std::nullopt, std::nullopt, std::nullopt}},
      {R"(["sshfs","/m","host:/x","fuse.sshfs"])",
       {StorageKind::Sshfs, "/m", "host:/x", "fuse.sshfs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto volume = read_volume_record(nlohmann::json::parse(c.text));
    ASSERT_TRUE(volume) << volume.error();
    EXPECT_EQ(*volume, c.expected);
    auto again = parse_volume_record(volume_text(*volume));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *volume);
  }
  EXPECT_EQ(volume_text({}), R"({"kind":"local","mount_point":null,"remote":null,"fs_type":null})");
  EXPECT_EQ(volume_text({StorageKind::Smb, "/srv/share", "nas/share", "cifs"}),
            R"({"kind":"smb","mount_point":"/srv/share","remote":"nas/share","fs_type":"cifs"})");
}

TEST(StorageVolumeRecord, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"s3"})",
       "unknown variant `s3`, expected one of `local`, `nfs`, `smb`, `s3_fuse`, `sshfs`"},
      {R"({"kind":"NFS"})",
       "unknown variant `NFS`, expected one of `local`, `nfs`, `smb`, `s3_fuse`, `sshfs`"},
      {R"({"kind":"nfs","kind":"nfs"})", "duplicate field `kind`"},
      {R"({"password":"x"})",
       "unknown field `password`, expected one of `kind`, `mount_point`, `remote`, `fs_type`"},
      {R"({"mount_point":5})", "invalid type: integer `5`, expected a string"},
      {R"(["local",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto volume = parse_volume_record(c.text);
    ASSERT_FALSE(volume);
    // Errors of a text read end with their position.
    const std::size_t at = volume.error().rfind(" at line 1 column ");
    ASSERT_NE(at, std::string::npos) << volume.error();
    EXPECT_EQ(volume.error().substr(0, at), c.error);
  }
}

}  // namespace
}  // namespace storage
