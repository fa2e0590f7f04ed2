// The software analysis service's record, its configuration boundary and owner-token admission.
#include <gtest/gtest.h>

#include <set>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/software.hpp"

namespace software_test {

using namespace audio_monitor;

config::SourceConfig native_source(std::string id, std::string programme = "") {
  config::SourceConfig source;
  source.source_id = std::move(id);
  if (!programme.empty()) {
    common::ProgrammeDefinition p;
    p.programme_id = programme;
    p.channels = {1};
    source.programmes.push_back(p);
  }
  return source;
}

TEST(SoftwareServiceTest, OwnerCountIsCheckedAndDefinitionsComeInOrder) {
  for (std::uint8_t bad : {0, 5})
    EXPECT_EQ(new_software_service({}, 1, {}, bad).error(), kSoftwareOwnerCount) << int(bad);
  for (std::uint8_t count : {1, 4}) {
    auto service = new_software_service({}, 1, {}, count);
    ASSERT_TRUE(service);
    ASSERT_EQ(service->owners.size(), count);
    for (std::uint64_t i = 0; i < count; ++i) {
      EXPECT_EQ(service->owners[i].owner, i);
      EXPECT_EQ(service->owners[i].context.shared, service->context.shared);
    }
    EXPECT_EQ(service->context->admission->word.load(), kAdmissionClosed);
    EXPECT_TRUE(service->context->external_native_owner);
  }
}

TEST(SoftwareServiceTest, NativeSourcesOnlyFeedTheAliasMapLaterDuplicatesWin) {
  std::vector<config::SourceConfig> sources = {native_source("a", "first"), native_source("b"),
                                               native_source("a", "second")};
  auto service = new_software_service({}, 3, sources, 2);
  ASSERT_TRUE(service);
  SoftwareOwnerTable& table = *service->context->table;
  std::lock_guard lock(table.mutex);
  EXPECT_TRUE(table.slots->empty());
  ASSERT_EQ(table.native_sources.size(), 2u);
  ASSERT_EQ(table.native_sources.at("a").size(), 1u);
  EXPECT_EQ(table.native_sources.at("a")[0].programme_id, "second");
  EXPECT_TRUE(load_settings(*service->context)->slots->empty());
}

TEST(SoftwareServiceTest, ApplyIsANoOpOnlyForIdenticalRevisionSettingsAndSources) {
  auto service = analysis_rig::make_service(2);
  WorkerContext& context = service.context;
  apply_configured_sources(context, {}, 5, {});
  const std::uint64_t generation = context->invalidation_generation.load();
  apply_configured_sources(context, {}, 5, {});
  EXPECT_EQ(context->invalidation_generation.load(), generation);

  // A new revision with the same content still counts: admissions dropped, evidence retired.
  const std::string id = analysis_rig::source_id(1);
  OwnerToken token = analysis_rig::admit(context, id);
  ASSERT_TRUE(token.entry);
  auto evidence = find_evidence(context, id);
  ASSERT_TRUE(evidence);
  apply_configured_sources(context, {}, 6, {});
  EXPECT_EQ(context->invalidation_generation.load(), generation + 1);
  EXPECT_TRUE(token.entry->retired.load());
  EXPECT_FALSE(find_evidence(context, id));
  EXPECT_TRUE(load_settings(*context)->slots->empty());
  EXPECT_EQ(load_settings(*context)->invalidation_generation, generation + 1);
  // The old token is stale now.
  EXPECT_EQ(admit_software_analysis(context, token, std::nullopt).error(), kStaleOwnerTransaction);
}

TEST(SoftwareServiceTest, OwnerOfASourceIsStableAndSpreads) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t n = 1; n <= 32; ++n) {
    const std::string id = analysis_rig::source_id(n);
    const std::uint64_t owner = owner_for_source(3, id);
    EXPECT_LT(owner, 3u);
    EXPECT_EQ(owner_for_source(3, id), owner);
    seen.insert(owner);
  }
  EXPECT_EQ(seen.size(), 3u);
  // SHA-256("") starts e3b0c442 98fc1c14: 0xe3b0c44298fc1c14 % 3.
  EXPECT_EQ(owner_for_source(3, ""), 0xe3b0c44298fc1c14ull % 3);
}

TEST(SoftwareOwnerTokenTest, SourceIdForms) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0123abcd-0000-4000-8000-00000000abcd", true},
      {"0123ABCD-0000-4000-8000-00000000ABCD", true},
      {"0123abcd00004000800000000000abcd", true},
      {"0123abcd-00004-000-8000-00000000abcd", false},  // no dash at 13
      {"0123abcd00004000800000000000abcd0", false},     // 33 digits
      {"00000000-0000-0000-0000-000000000000", false},
      {"00000000000000000000000000000000", false},
      {"0123abcg-0000-4000-8000-00000000abcd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_software_source_id(c.id), c.valid) << c.id;
    if (c.valid) continue;
    auto service = analysis_rig::make_service(1);
    auto token = pending_owner(service.context, c.id);
    auto identity = analysis_rig::identity_for(c.id, 2, 48000);
    EXPECT_EQ(admit_software_analysis(service.context, token, identity).error(),
              kStaleOwnerTransaction)
        << c.id;
  }
}

TEST(SoftwareOwnerTokenTest, AliasOfANativeSourceIgnoresCaseAndDashes) {
  const std::string native = "0123ABCD-0000-4000-8000-00000000ABCD";
  auto service = new_software_service({}, 1, std::vector{native_source(native)}, 1);
  ASSERT_TRUE(service);
  for (std::string id : {"0123abcd-0000-4000-8000-00000000abcd", "0123abcd00004000800000000000abcd",
                         "0123ABCD00004000800000000000ABCD"}) {
    auto token = pending_owner(service->context, id);
    EXPECT_EQ(admit_software_analysis(service->context, token,
                                      analysis_rig::identity_for(id, 2, 48000))
                  .error(),
              kAliasesNative)
        << id;
  }
}

TEST(SoftwareOwnerTokenTest, SlotsCountDownAndAReAdmissionTakesANewOne) {
  auto service = analysis_rig::make_service(2);
  WorkerContext& context = service.context;
  const std::string a = analysis_rig::source_id(1), b = analysis_rig::source_id(2),
                    c = analysis_rig::source_id(3);
  OwnerToken first = analysis_rig::admit(context, a);
  OwnerToken second = analysis_rig::admit(context, b);
  EXPECT_EQ(first.slot, UINT64_MAX);
  EXPECT_EQ(second.slot, UINT64_MAX - 1);
  ASSERT_TRUE(first.entry);
  EXPECT_EQ(first.entry->owner, owner_for_source(2, a));
  auto withdrawn = admit_software_analysis(context, first, std::nullopt);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->has_slot, 0u);
  EXPECT_TRUE(first.entry->retired.load());
  EXPECT_FALSE(find_evidence(context, a));
  OwnerToken third = analysis_rig::admit(context, c);
  EXPECT_EQ(third.slot, UINT64_MAX - 2);
  OwnerToken again = analysis_rig::admit(context, a);
  EXPECT_EQ(again.slot, UINT64_MAX - 3);
}

TEST(SoftwareOwnerTokenTest, TokensTakenBeforeAnotherAdmissionAreStaleUntilRefreshed) {
  auto service = analysis_rig::make_service(1);
  WorkerContext& context = service.context;
  const std::string a = analysis_rig::source_id(1), b = analysis_rig::source_id(2);
  OwnerToken ta = pending_owner(context, a);
  OwnerToken tb = pending_owner(context, b);
  ASSERT_TRUE(admit_software_analysis(context, ta, analysis_rig::identity_for(a, 2, 48000)));
  EXPECT_EQ(admit_software_analysis(context, tb, analysis_rig::identity_for(b, 2, 48000)).error(),
            kStaleOwnerTransaction);
  auto refreshed = refresh_pending_owner(context, tb);
  ASSERT_TRUE(refreshed);
  EXPECT_GT(refreshed->owner_revision, tb.owner_revision);
  EXPECT_TRUE(
      admit_software_analysis(context, *refreshed, analysis_rig::identity_for(b, 2, 48000)));
  // A token of an admitted source cannot be refreshed as pending.
  EXPECT_EQ(refresh_pending_owner(context, pending_owner(context, a)).error(),
            kPendingOwnerChanged);
}

TEST(SoftwareOwnerTokenTest, IdenticalReAdmissionChangesNothing) {
  auto service = analysis_rig::make_service(1);
  WorkerContext& context = service.context;
  const std::string a = analysis_rig::source_id(1);
  OwnerToken admitted = analysis_rig::admit(context, a);
  auto snapshot = load_settings(*context);
  auto evidence = find_evidence(context, a);
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(context->table->mutex);
    revision = context->table->owner_revision;
  }
  auto again = admit_software_analysis(context, admitted, analysis_rig::identity_for(a, 2, 48000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entry, admitted.entry);
  EXPECT_EQ(load_settings(*context), snapshot);
  EXPECT_EQ(find_evidence(context, a), evidence);
  std::lock_guard lock(context->table->mutex);
  EXPECT_EQ(context->table->owner_revision, revision);
}

TEST(SoftwareOwnerTokenTest, PolicyRefusesAdmissionsButNotWithdrawals) {
  const std::string a = analysis_rig::source_id(1), b = analysis_rig::source_id(2);
  config::AudioQualityConfig disabled;
  disabled.enabled = false;
  auto service = analysis_rig::make_service(1, disabled);
  auto token = pending_owner(service.context, a);
  EXPECT_EQ(admit_software_analysis(service.context, token, analysis_rig::identity_for(a, 2, 48000))
                .error(),
            kNotSelected);
  // Withdrawing a source that is not admitted answers a token and changes nothing.
  auto withdrawn = admit_software_analysis(service.context, token, std::nullopt);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->has_slot, 0u);

  config::AudioQualityConfig selective;
  selective.source_ids = {b};
  auto other = analysis_rig::make_service(1, selective);
  EXPECT_EQ(admit_software_analysis(other.context, pending_owner(other.context, a),
                                    analysis_rig::identity_for(a, 2, 48000))
                .error(),
            kNotSelected);
  EXPECT_TRUE(admit_software_analysis(other.context, pending_owner(other.context, b),
                                      analysis_rig::identity_for(b, 2, 48000)));
}

TEST(SoftwareOwnerTokenTest, SlotSpaceEndsBelowTheTopHalf) {
  auto service = analysis_rig::make_service(1);
  WorkerContext& context = service.context;
  {
    std::lock_guard lock(context->table->mutex);
    context->table->next_free_slot = kLowestSoftwareSlot;
  }
  OwnerToken last = analysis_rig::admit(context, analysis_rig::source_id(1));
  EXPECT_EQ(last.slot, kLowestSoftwareSlot);
  auto token = pending_owner(context, analysis_rig::source_id(2));
  EXPECT_EQ(admit_software_analysis(context, token,
                                    analysis_rig::identity_for(analysis_rig::source_id(2), 2, 48000))
                .error(),
            kSlotSpaceExhausted);
}

}  // namespace software_test
