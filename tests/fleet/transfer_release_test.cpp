#include "fleet/transfer_release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fleet {
namespace {

TEST(TransferRelease, ClearsTheSharedFlag) {
  auto state = std::make_shared<TransferState>();
  state->flag = true;
  {
    TransferFlagRelease guard = make_transfer_flag_release(state);
    EXPECT_TRUE(state->flag.load());
    TransferFlagRelease moved = std::move(guard);  // the moved-from guard does nothing
  }
  EXPECT_FALSE(state->flag.load());
  EXPECT_EQ(state.use_count(), 1);
}

// A record that holds the guard as its last member: the flag is changed before the record's
// other members are destroyed.
struct RecordWithRelease {
  struct Witness {
    std::shared_ptr<NestedTransferState> state;
    std::optional<bool>* seen;
    ~Witness() { *seen = state->part->flag.load(std::memory_order_acquire); }
  };
  Witness witness;
  NestedTransferRelease release;
};

TEST(TransferRelease, RaisesTheNestedFlagOnlyWhenArmed) {
  for (bool own_flag : {true, false}) {
    auto part = std::make_shared<NestedTransferPart>();
    auto state = std::make_shared<NestedTransferState>(NestedTransferState{part});
    std::optional<bool> seen_by_other_member;
    {
      RecordWithRelease record{{state, &seen_by_other_member},
                               make_nested_transfer_release(state, own_flag)};
    }
    EXPECT_EQ(part->flag.load(), own_flag);
    EXPECT_EQ(seen_by_other_member, own_flag);
  }
  // A record whose own flag is set later.
  auto part = std::make_shared<NestedTransferPart>();
  auto state = std::make_shared<NestedTransferState>(NestedTransferState{part});
  NestedTransferRelease guard = make_nested_transfer_release(state, false);
  guard.arm();
  guard.release();
  EXPECT_TRUE(part->flag.load());
}

}  // namespace
}  // namespace fleet
