#include "programme/identity.hpp"

#include <gtest/gtest.h>

namespace programme {
namespace {

const common::ProgrammeDefinition kMain{
    "main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight};

TEST(ProgrammeReference, DigestOfTheSourceAndTheIdentityText) {
  const common::ProgrammeIdentity identity = with_revision(kMain, 4);
  EXPECT_EQ(identity.source_channels, 4u);
  EXPECT_EQ(identity.channels, kMain.channels);
  // SHA-256 of ["src-1",{"programme_id":"main","label":"Main","channels":[1,2],
  // "layout":"stereo_left_right","source_channels":4}]
  EXPECT_EQ(programme_reference(identity, "src-1", "true_peak"),
            "pg:964e61c872824e261b2be5c5a2f5b65400789f158479080e156978739f031dd1:true_peak");
  common::ProgrammeIdentity relabelled = identity;
  relabelled.label = "Main 2";
  EXPECT_EQ(programme_reference(relabelled, "src-1", "true_peak"),
            "pg:2636b31e6c025974c116d71a1d1561db9d9a90d995e58ad2a0ce9b6f50a24ac9:true_peak");
  EXPECT_EQ(programme_reference(identity, "src-1", "true_peak"),
            programme_reference(with_revision(kMain, 4), "src-1", "true_peak"));
  EXPECT_NE(programme_reference(identity, "src-1", "x"),
            programme_reference(with_revision(kMain, 5), "src-1", "x"));
}

TEST(ProgrammeReference, RecognisesOnlyTheReferenceForm) {
  const std::string reference = programme_reference(with_revision(kMain, 2), "a", "silence");
  EXPECT_TRUE(is_programme_reference(reference));
  for (const char* text : {"pg:silence:1", "pg:true_peak", "pg:", "a:stream_loss",
                           "pg:964E61C872824E261B2BE5C5A2F5B65400789F158479080E156978739F031DD1:x",
                           "pg:964e61c872824e261b2be5c5a2f5b65400789f158479080e156978739f031dd1"})
    EXPECT_FALSE(is_programme_reference(text)) << text;
}

}  // namespace
}  // namespace programme
