// External native ownership: the switch to the external sources map, applied settings and their
// revisions, registrations (their form, the digest kept in lower case, repeats and transactions)
// and snapshots repeated once when an owner closes during the build.
#include "rtc/local_external_owner.hpp"

#include <gtest/gtest.h>

#include "support/config_documents.hpp"

namespace rtc::external_owner_test {
namespace {

config::EditableConfig two_sources() {
  return test_support::config_with_sources(
      {test_support::source_json("a"), test_support::source_json("b", 5006)});
}

ExternalReadState software_state() {
  ExternalReadState state;
  const config::EditableConfig document = two_sources();
  for (const config::SourceConfig& s : document.sources) {
    state.software_sources.emplace_back(s.source_id, SoftwareSourceRecord{s, false, false});
  }
  return state;
}

ExternalNativeRegistration registration(std::uint64_t transaction, std::uint64_t revision = 1) {
  ExternalNativeRegistration r;
  r.digest = "0123456789ABCDEF0123456789abcdef";
  r.transaction = transaction;
  r.identity[3] = 1;
  r.words = {1, 2};
  r.settings_revision = revision;
  return r;
}

TEST(ExternalSettings, SwitchRevisionsAndRefusals) {
  ExternalReadState blocked = software_state();
  blocked.software_sources[0].second.holds_restore = true;
  EXPECT_EQ(apply_external_settings(blocked, two_sources(), 1, 5).error(),
            "external native ownership must be selected before observations/restore");
  EXPECT_FALSE(blocked.external_mode);

  ExternalReadState state = software_state();
  int adopted = 0;
  state.adopt_native_settings = [&](const config::EditableConfig&,
                                    std::uint64_t) -> std::expected<void, std::string> {
    ++adopted;
    return {};
  };
  EXPECT_EQ(apply_external_settings(state, two_sources(), 0, 5).error(),
            "invalid external settings mode/revision");
  EXPECT_TRUE(state.external_mode) << "the switch stays";
  EXPECT_TRUE(state.software_sources.empty());
  ASSERT_EQ(state.external_sources.size(), 2u);

  ASSERT_TRUE(apply_external_settings(state, two_sources(), 2, 5).has_value());
  EXPECT_EQ(state.applied_revision, 2u);
  EXPECT_TRUE(state.external_sources.at("a").retired);
  const auto applied = state.applied;
  // Same revision, same content: accepted without a change.
  ASSERT_TRUE(apply_external_settings(state, two_sources(), 2, 6).has_value());
  EXPECT_EQ(state.applied, applied);

  config::EditableConfig other = two_sources();
  other.audio_quality.loops_enabled = !other.audio_quality.loops_enabled;
  EXPECT_EQ(apply_external_settings(state, other, 2, 7).error(),
            "external settings revision regressed/reused");
  EXPECT_EQ(apply_external_settings(state, two_sources(), 1, 7).error(),
            "external settings revision regressed/reused");

  config::EditableConfig unknown = two_sources();
  unknown.audio_quality.source_ids = {"zz"};
  EXPECT_EQ(apply_external_settings(state, unknown, 3, 7).error(),
            "live analysis selection references unknown source");

  state.registry_busy[1] = true;
  EXPECT_EQ(apply_external_settings(state, two_sources(), 3, 7).error(),
            "invalid external settings mode/revision");
  state.registry_busy[1] = false;

  ASSERT_TRUE(install_external_registration(state, "a", registration(1, 2),
                                            std::make_shared<ExternalOwner>())
                  .has_value());
  EXPECT_EQ(apply_external_settings(state, two_sources(), 3, 7).error(),
            "use atomic external definition/settings reconciliation after registration");
  EXPECT_GE(adopted, 4);
}

TEST(ExternalRegistration, FormRepeatsAndTransactions) {
  ExternalReadState state = software_state();
  ASSERT_TRUE(apply_external_settings(state, two_sources(), 1, 5).has_value());
  auto owner = std::make_shared<ExternalOwner>();

  struct Case {
    const char* what;
    std::string digest;
  };
  const Case malformed[] = {
      {"31 digits", "0123456789abcdef0123456789abcde"},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg"},
      {"all zero", std::string(32, '0')},
  };
  for (const Case& c : malformed) {
    ExternalNativeRegistration r = registration(1);
    r.digest = c.digest;
    EXPECT_EQ(install_external_registration(state, "a", r, owner).error(),
              "invalid external native registration")
        << c.what;
  }
  ExternalNativeRegistration no_words = registration(1);
  no_words.words[1] = 0;
  EXPECT_EQ(install_external_registration(state, "a", no_words, owner).error(),
            "invalid external native registration");
  EXPECT_EQ(install_external_registration(state, "zz", registration(1), owner).error(),
            "unknown external source");
  EXPECT_EQ(install_external_registration(state, "a", registration(1, 9), owner).error(),
            "external settings revision is not applied");

  ASSERT_TRUE(install_external_registration(state, "a", registration(5), owner).has_value());
  const ExternalSourceEntry& a = state.external_sources.at("a");
  ASSERT_TRUE(a.registration.has_value());
  EXPECT_EQ(a.registration->digest, "0123456789abcdef0123456789abcdef") << "kept in lower case";
  ASSERT_TRUE(a.projected_policy.has_value());
  EXPECT_EQ(a.projected_policy->revision, 1u);
  EXPECT_EQ(state.last_registration_transaction, 5u);

  // The same registration again: the same owner changes nothing, another owner is refused.
  ASSERT_TRUE(install_external_registration(state, "a", registration(5), owner).has_value());
  EXPECT_EQ(install_external_registration(state, "a", registration(5),
                                          std::make_shared<ExternalOwner>())
                .error(),
            "external owner retirement witness changed");
  // Another source with a transaction that is not newer.
  EXPECT_EQ(install_external_registration(state, "b", registration(5), owner).error(),
            "retired external registration transaction");
  ASSERT_TRUE(install_external_registration(state, "b", registration(6), owner).has_value());
}

TEST(ExternalSnapshot, RepeatedOnceWhenAnOwnerClosesDuringTheBuild) {
  ExternalReadState state = software_state();
  ASSERT_TRUE(apply_external_settings(state, two_sources(), 1, 5).has_value());
  auto owner = std::make_shared<ExternalOwner>();
  ASSERT_TRUE(install_external_registration(state, "a", registration(1), owner).has_value());
  ASSERT_TRUE(install_external_registration(state, "b", registration(2), owner).has_value());
  EXPECT_EQ(external_owner_witness(state).size(), 1u) << "each owner once";

  int builds = 0;
  std::function<int()> steady = [&] { return ++builds; };
  EXPECT_EQ(snapshot_with_stable_owners(state, steady), 1);
  builds = 0;
  std::function<int()> closing = [&] {
    owner->closed.store(true);
    return ++builds;
  };
  EXPECT_EQ(snapshot_with_stable_owners(state, closing), 2);
  builds = 0;
  // Already closed before: no repeat.
  EXPECT_EQ(snapshot_with_stable_owners(state, closing), 1);
}

}  // namespace
}  // namespace rtc::external_owner_test
