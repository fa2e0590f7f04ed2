// The archive inventory on a real SQLite file: a pair reserved then confirmed (as sqlite3 reads
// it back), the refusals of unowned and retargeted pairs, the replacement check, capacity with
// and without a retired row to prune, and the error description's bound.
#include "archive/inventory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace inventory_test {

using archive::Inventory;

std::string captured_manifest_text() {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/logger/manifest_captured.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + "\n";
}

// The captured manifest with members replaced.
std::string edited_manifest(const std::function<void(nlohmann::json&)>& edit) {
  auto value = nlohmann::json::parse(captured_manifest_text());
  edit(value);
  return value.dump() + "\n";
}

struct InventoryRig {
  test_support::TempDir root{"inventory-root"};
  test_support::TempDir data{"inventory-data"};
  int root_fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~InventoryRig() { ::close(root_fd); }
  std::string dir() const { return data.path() + "/data"; }
  std::string db() const { return dir() + "/archive-inventory.sqlite"; }
  Inventory open(std::uint64_t capacity = archive::kDefaultInventoryCapacity) {
    auto made =
        Inventory::open_or_create(dir(), root_fd, "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", capacity);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(*made);
  }
  std::string query(const std::string& sql) const {
    return test_support::run_program({"sqlite3", "-readonly", db(), sql}).out;
  }
};

TEST(ArchiveInventory, APairIsReservedUnconfirmedThenConfirmedAsCommitted) {
  InventoryRig rig;
  auto inventory = rig.open();
  EXPECT_EQ(std::filesystem::status(rig.dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  archive::InventoryStatistics stats;
  const std::string manifest = captured_manifest_text();
  ASSERT_TRUE(archive::reserve_inventory_pair(inventory, manifest, &stats).has_value());
  // Reserving the same pair again keeps the one row.
  ASSERT_TRUE(archive::reserve_inventory_pair(inventory, manifest, &stats).has_value());
  EXPECT_EQ(stats.reserved, 1u);
  const std::string id = "0123456789abcdef0123456789abcdef-0000000000000001";
  if (test_support::run_program({"sh", "-c", "command -v sqlite3"}).status == 0) {
    EXPECT_EQ(rig.query("SELECT id, commit_confirmed, finding, bytes, media_kind, retention "
                        "FROM inventory_pairs"),
              id + "|0|unconfirmed_attempt|288044|pcm|none\n");
  }
  ASSERT_TRUE(archive::confirm_inventory_pair(inventory, manifest, &stats).has_value());
  EXPECT_EQ(stats.confirmed, 1u);
  if (test_support::run_program({"sh", "-c", "command -v sqlite3"}).status == 0) {
    EXPECT_EQ(rig.query("SELECT commit_confirmed, finding, owner, root_key = '" +
                        inventory.root_key() + "' FROM inventory_pairs"),
              "1|committed|0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f|1\n");
  }
  EXPECT_EQ(inventory.context().size(), 64u + 1 + 32);
}

TEST(ArchiveInventory, UnownedRetargetedAndUnreservedPairsAreRefused) {
  InventoryRig rig;
  auto inventory = rig.open();
  const std::string unowned = edited_manifest([](auto& m) { m["retention"] = nullptr; });
  EXPECT_EQ(archive::reserve_inventory_pair(inventory, unowned).error().message(),
            "unowned pair cannot enter writer inventory");
  EXPECT_EQ(archive::confirm_inventory_pair(inventory, captured_manifest_text()).error().message(),
            "inventory commit reservation missing or changed");
  ASSERT_TRUE(archive::reserve_inventory_pair(inventory, captured_manifest_text()).has_value());
  const std::string other_audio =
      edited_manifest([](auto& m) { m["sha256"] = std::string(64, 'c'); });
  EXPECT_EQ(archive::reserve_inventory_pair(inventory, other_audio).error().message(),
            "inventory identity cannot be retargeted");
}

TEST(ArchiveInventory, AReplacedDatabaseFileIsNoticedBeforeAnyWrite) {
  InventoryRig rig;
  auto inventory = rig.open();
  ASSERT_TRUE(inventory.ensure_unreplaced().has_value());
  std::filesystem::copy_file(rig.db(), rig.db() + ".copy");
  std::filesystem::rename(rig.db() + ".copy", rig.db());
  auto refused = archive::reserve_inventory_pair(inventory, captured_manifest_text());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "inventory database replaced");
  EXPECT_EQ(inventory.check_capacity_deferred().error().message(), "inventory database replaced");
}

TEST(ArchiveInventory, CapacityBlocksUntilARetiredRowCanMakeRoom) {
  InventoryRig rig;
  auto inventory = rig.open(1);
  ASSERT_TRUE(inventory.check_capacity_deferred().has_value());
  ASSERT_TRUE(archive::reserve_inventory_pair(inventory, captured_manifest_text()).has_value());
  auto full = inventory.check_capacity_deferred();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "archive inventory capacity reached");
  EXPECT_EQ(full.error().kind(), common::IoErrorKind::WouldBlock);
  const std::string second = edited_manifest([](auto& m) {
    m["segment_id"] = "0123456789abcdef0123456789abcdef-0000000000000002";
    m["audio_file"] = "0123456789abcdef0123456789abcdef-0000000000000002.wav";
  });
  EXPECT_EQ(archive::reserve_inventory_pair(inventory, second).error().message(),
            "archive inventory capacity reached");
  ASSERT_TRUE(inventory.connection()
                  .execute("UPDATE inventory_pairs SET retention = 'deleted', retired_sequence = 1")
                  .has_value());
  archive::InventoryStatistics stats;
  ASSERT_TRUE(archive::reserve_inventory_pair(inventory, second, &stats).has_value());
  EXPECT_EQ(stats.pruned, 1u);
  if (test_support::run_program({"sh", "-c", "command -v sqlite3"}).status == 0) {
    EXPECT_EQ(rig.query("SELECT value FROM inventory_meta WHERE key = 'retained_details_pruned'"),
              "1\n");
  }
}

TEST(ArchiveInventory, ErrorDescriptionsAreBoundedAndTheEvidenceStandInRefuses) {
  const auto described = archive::describe_io_error(
      common::IoError(common::IoErrorKind::StorageFull, std::string(300, 'x')));
  EXPECT_EQ(described.kind, common::IoErrorKind::StorageFull);
  EXPECT_EQ(described.text.size(), 192u);
  InventoryRig rig;
  auto inventory = rig.open();
  EXPECT_EQ(archive::refuse_without_evidence_root(inventory, rig.root_fd).error().message(),
            "missing evidence root identity");
  auto existing =
      Inventory::open_existing(rig.dir(), rig.root_fd, "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
  EXPECT_TRUE(existing.has_value());
  auto missing = Inventory::open_existing(rig.data.path() + "/nowhere", rig.root_fd, "x");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace inventory_test
