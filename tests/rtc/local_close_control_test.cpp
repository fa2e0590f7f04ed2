#include "rtc/local_close_control.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace rtc {
namespace {

const std::string kCloseIdentity = "0123456789abcdef0123456789abcdef";

NativeRetirementRecord close_record(std::string_view source_id, std::string_view identity) {
  NativeRetirementRecord r;
  r.engine_handle = 11;
  r.source_handle = 22;
  std::memcpy(r.source_id.data(), source_id.data(), std::min(source_id.size(), r.source_id.size()));
  std::memcpy(r.identity.data(), identity.data(), std::min(identity.size(), r.identity.size()));
  auto state = std::make_shared<std::atomic<std::uint8_t>>(kNativeStateDestroyed);
  r.native_state = state;
  return r;
}

TEST(NativeBindingMatch, IdentifierAndIdentityBytes) {
  const std::string id64(64, 's');
  const NativeRetirementRecord r = close_record(id64, kCloseIdentity);
  EXPECT_TRUE(native_binding_matches(r, 11, id64, kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(r, 12, id64, kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(r, 11, id64, kCloseIdentity, 23));
  // A prefix of the record's identifier: the record has no zero byte after it.
  EXPECT_FALSE(native_binding_matches(r, 11, id64.substr(0, 63), kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(r, 11, std::string(63, 's') + "t", kCloseIdentity, 22));
  // 65 bytes never match, whatever the record holds.
  NativeRetirementRecord full = r;
  full.source_id[64] = 's';
  EXPECT_FALSE(native_binding_matches(full, 11, std::string(65, 's'), kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(r, 11, std::string(65, 's'), kCloseIdentity, 22));

  const NativeRetirementRecord short_id = close_record("studio", kCloseIdentity);
  EXPECT_TRUE(native_binding_matches(short_id, 11, "studio", kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(short_id, 11, "studi", kCloseIdentity, 22));
  EXPECT_FALSE(native_binding_matches(short_id, 11, "studio2", kCloseIdentity, 22));

  // The 33rd identity byte must be zero, even when the 32 characters agree.
  NativeRetirementRecord unterminated = short_id;
  unterminated.identity[32] = 'x';
  EXPECT_FALSE(native_binding_matches(unterminated, 11, "studio", kCloseIdentity, 22));
  std::string other_identity = kCloseIdentity;
  other_identity[31] = 'e';
  EXPECT_FALSE(native_binding_matches(short_id, 11, "studio", other_identity, 22));
  EXPECT_FALSE(native_binding_matches(short_id, 11, "studio", kCloseIdentity.substr(0, 31), 22));
}

// A runtime of generation 4 retiring "studio" (epoch 9), whose native source is destroyed.
struct RetirementFixture {
  LocalAdmissionState admission;
  std::shared_ptr<RetiredBinding> binding;
  NativeRetirementRecord record;
  std::shared_ptr<std::atomic<std::uint8_t>> native_state;

  RetirementFixture() {
    binding = std::make_shared<RetiredBinding>();
    binding->source_id = "studio";
    binding->engine_handle = 11;
    binding->source_handle = 22;
    binding->identity = kCloseIdentity;
    binding->runtime_generation = 4;
    binding->epoch = 9;
    binding->state = std::make_shared<SharedSourceState>();
    binding->state->live_epoch = 10;
    admission.generation = 4;
    admission.admitted = {{"studio", 9}, {"other", 1}};
    admission.retired = {{"studio", binding}};
    admission.committed = std::set<std::string, std::less<>>{"other"};
    record = close_record("studio", kCloseIdentity);
    native_state = std::make_shared<std::atomic<std::uint8_t>>(kNativeStateDestroyed);
    record.native_state = native_state;
  }
};

TEST(OriginalRetirement, RetiresAndLeavesTheTables) {
  RetirementFixture f;
  const std::shared_ptr<SharedSourceState> state = f.binding->state;
  auto receipt = retire_original_binding(f.admission, *f.binding, f.record);
  ASSERT_TRUE(receipt) << receipt.error().text;
  EXPECT_EQ(receipt->source_id, "studio");
  EXPECT_EQ(receipt->identity, kCloseIdentity);
  EXPECT_EQ(receipt->engine_handle, 11u);
  EXPECT_EQ(receipt->source_handle, 22u);
  EXPECT_EQ(receipt->state, state);
  EXPECT_TRUE(state->retired.load());
  EXPECT_EQ(f.admission.admitted.size(), 1u);
  EXPECT_TRUE(f.admission.retired.empty());

  // At shutdown, the committed table and the live epoch are not asked.
  RetirementFixture shutdown;
  shutdown.admission.terminal_shutdown_entered = true;
  shutdown.admission.committed.reset();
  shutdown.binding->state->live_epoch = 9;
  EXPECT_TRUE(
      retire_original_binding_at_shutdown(shutdown.admission, *shutdown.binding, shutdown.record));
}

TEST(OriginalRetirement, Refusals) {
  struct Case {
    const char* name;
    bool terminal;
    std::function<void(RetirementFixture&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"terminal before the shutdown", true, [](RetirementFixture&) {},
       "original admission terminal shutdown not entered"},
      {"earlier runtime generation", false,
       [](RetirementFixture& f) { f.binding->runtime_generation = 3; },
       "foreign or stale original retired binding"},
      {"admitted with another epoch", false,
       [](RetirementFixture& f) { f.admission.admitted["studio"] = 8; },
       "foreign or stale original retired binding"},
      {"not admitted", false, [](RetirementFixture& f) { f.admission.admitted.erase("studio"); },
       "foreign or stale original retired binding"},
      {"indexed for another binding", false,
       [](RetirementFixture& f) {
         f.admission.retired["studio"] = std::make_shared<RetiredBinding>(*f.binding);
       },
       "foreign or stale original retired binding"},
      {"still committed", false,
       [](RetirementFixture& f) { f.admission.committed->insert("studio"); },
       "binding source has not been committed removed"},
      {"committed table absent", false, [](RetirementFixture& f) { f.admission.committed.reset(); },
       "binding source has not been committed removed"},
      {"epoch still live", false, [](RetirementFixture& f) { f.binding->state->live_epoch = 9; },
       "removed binding source epoch remains live"},
      {"native source not destroyed", false, [](RetirementFixture& f) { f.native_state->store(1); },
       "native retirement identity/destruction differs"},
      {"outstanding counter", false, [](RetirementFixture& f) { f.record.outstanding[1] = 1; },
       "native retirement identity/destruction differs"},
      {"identity mark set", false, [](RetirementFixture& f) { f.record.flags = 1; },
       "native retirement identity/destruction differs"},
      {"another source handle", false, [](RetirementFixture& f) { f.record.source_handle = 23; },
       "native retirement identity/destruction differs"},
      {"no native state", false, [](RetirementFixture& f) { f.record.native_state.reset(); },
       "native retirement identity/destruction differs"},
      {"terminal of an earlier generation", true,
       [](RetirementFixture& f) {
         f.admission.terminal_shutdown_entered = true;
         f.binding->runtime_generation = 3;
       },
       "foreign or stale original retired binding"},
  };
  for (const Case& c : cases) {
    RetirementFixture f;
    c.change(f);
    const auto admitted = f.admission.admitted;
    const std::size_t indexed = f.admission.retired.size();
    auto result = check_original_retirement(f.admission, *f.binding, f.record, c.terminal);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
    EXPECT_EQ(result.error().binding_source_id, "studio") << c.name;
    EXPECT_EQ(result.error().record_source_id, "studio") << c.name;
    EXPECT_EQ(result.error().record_identity, kCloseIdentity) << c.name;
    EXPECT_EQ(f.admission.admitted, admitted) << c.name;
    EXPECT_EQ(f.admission.retired.size(), indexed) << c.name;
    EXPECT_FALSE(f.binding->state->retired.load()) << c.name;
  }
}

}  // namespace
}  // namespace rtc
