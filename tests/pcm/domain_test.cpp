#include "pcm/domain.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/pcm_fixtures.hpp"

namespace pcm {
namespace {

using test_support::ticks_context;
using test_support::ticks_domain;

TEST(PcmDomain, Validity) {
  struct Case {
    const char* name;
    std::function<void(PcmDomain&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](PcmDomain&) {}, true},
      {"local delivery", [](PcmDomain& d) { d.coordinates.reset(); }, true},
      {"64 channels", [](PcmDomain& d) { d.channels = 64; }, true},
      {"65 channels", [](PcmDomain& d) { d.channels = 65; }, false},
      {"0 channels", [](PcmDomain& d) { d.channels = 0; }, false},
      {"256-byte source", [](PcmDomain& d) { d.source_id = std::string(256, 's'); }, true},
      {"257-byte source", [](PcmDomain& d) { d.source_id = std::string(257, 's'); }, false},
      {"empty source", [](PcmDomain& d) { d.source_id.clear(); }, false},
      {"128-byte run", [](PcmDomain& d) { d.engine_run = std::string(128, 'r'); }, true},
      {"129-byte run", [](PcmDomain& d) { d.engine_run = std::string(129, 'r'); }, false},
      {"run with U+0085", [](PcmDomain& d) { d.engine_run = "run\xC2\x85x"; }, false},
      {"run with U+00A0", [](PcmDomain& d) { d.engine_run = "run\xC2\xA0x"; }, true},
      {"source with DEL", [](PcmDomain& d) { d.source_id = "a\x7F"; }, false},
      {"source with a tab", [](PcmDomain& d) { d.source_id = "a\tb"; }, false},
      {"source with a lone continuation byte", [](PcmDomain& d) { d.source_id = "a\x85"; }, false},
      {"source in Greek", [](PcmDomain& d) { d.source_id = "\xCE\xA3\xCF\x84"; }, true},
      {"epoch 0", [](PcmDomain& d) { d.pcm_epoch = 0; }, false},
      {"rate 32000", [](PcmDomain& d) { d.sample_rate = 32000; }, false},
      {"rate 44100", [](PcmDomain& d) { d.sample_rate = 44100; }, true},
      {"upper-case binding", [](PcmDomain& d) { d.coordinates->binding_id[0] = 'A'; }, false},
      {"zero binding", [](PcmDomain& d) { d.coordinates->binding_id = std::string(32, '0'); },
       false},
      {"31-digit binding", [](PcmDomain& d) { d.coordinates->binding_id.pop_back(); }, false},
      {"revision 0", [](PcmDomain& d) { d.coordinates->declaration_revision = 0; }, false},
      {"timing epoch 0", [](PcmDomain& d) { d.coordinates->timing_epoch = 0; }, false},
      {"payload type 127", [](PcmDomain& d) { d.coordinates->payload_type = 127; }, true},
      {"payload type 128", [](PcmDomain& d) { d.coordinates->payload_type = 128; }, false},
  };
  for (const Case& c : cases) {
    PcmDomain d = ticks_domain();
    c.change(d);
    EXPECT_EQ(is_valid_domain(d), c.valid) << c.name;
  }
}

TEST(PcmDomain, EqualityComparesEveryIdentityField) {
  const PcmDomain base = ticks_domain();
  const std::function<void(PcmDomain&)> changes[] = {
      [](PcmDomain& d) { d.sample_rate = 96000; },
      [](PcmDomain& d) { d.channels = 1; },
      [](PcmDomain& d) { d.source_id = "studio-2"; },
      [](PcmDomain& d) { d.engine_run = "run-b"; },
      [](PcmDomain& d) { d.pcm_epoch = 4; },
      [](PcmDomain& d) { d.is_l24 = false; },
      [](PcmDomain& d) { d.coordinates->ssrc = 1; },
      [](PcmDomain& d) { d.coordinates->payload_type = 96; },
      [](PcmDomain& d) { d.coordinates->binding_id[31] = 'e'; },
      [](PcmDomain& d) { d.coordinates->declaration_revision = 6; },
      [](PcmDomain& d) { d.coordinates->timing_epoch = 2; },
      [](PcmDomain& d) { d.coordinates.reset(); },
  };
  EXPECT_TRUE(domains_equal(base, ticks_domain()));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    PcmDomain other = ticks_domain();
    changes[i](other);
    EXPECT_FALSE(domains_equal(base, other)) << "change " << i;
    EXPECT_FALSE(domains_equal(other, base)) << "change " << i;
  }
  PcmDomain local_a = ticks_domain();
  PcmDomain local_b = ticks_domain();
  local_a.coordinates.reset();
  local_b.coordinates.reset();
  EXPECT_TRUE(domains_equal(local_a, local_b));
}

TEST(PcmContext, Alignment) {
  const PcmDomain d = ticks_domain();  // 6 bytes per frame
  struct Case {
    const char* name;
    std::function<void(PcmContext&)> change;
    bool invalid;
  };
  const Case cases[] = {
      {"as built", [](PcmContext&) {}, false},
      {"container exactly 44 + bytes",
       [](PcmContext& c) { c.original_container_bytes = 44 + 6 * 110; }, false},
      {"one byte less", [](PcmContext& c) { c.original_container_bytes = 44 + 6 * 110 - 1; }, true},
      {"larger container", [](PcmContext& c) { c.original_container_bytes = 1 << 20; }, false},
      {"local delivery", [](PcmContext& c) { c.domain.coordinates.reset(); }, true},
      {"empty span",
       [](PcmContext& c) {
         c.source_ticks = {200, 200};
       },
       true},
      {"reversed span",
       [](PcmContext& c) {
         c.source_ticks = {201, 200};
       },
       true},
      {"invalid domain", [](PcmContext& c) { c.domain.channels = 65; }, true},
      {"zero context digest", [](PcmContext& c) { c.context_sha256 = std::string(64, '0'); }, true},
      {"short manifest digest", [](PcmContext& c) { c.manifest_sha256.pop_back(); }, true},
      {"upper-case wav digest", [](PcmContext& c) { c.wav_sha256[0] = 'E'; }, true},
      {"file frames overflow",
       [](PcmContext& c) {
         c.file_frame_offset = UINT64_MAX - 50;
         c.original_container_bytes = UINT64_MAX;
       },
       true},
      {"bytes overflow",
       [](PcmContext& c) {
         c.file_frame_offset = UINT64_MAX / 6;
         c.original_container_bytes = UINT64_MAX;
       },
       true},
      {"header overflows",
       [](PcmContext& c) {
         c.file_frame_offset = UINT64_MAX / 6 - 100 - 1;  // frames x 6 ends just below 2^64
         c.original_container_bytes = UINT64_MAX;
       },
       true},
  };
  for (const Case& c : cases) {
    PcmContext ctx = ticks_context(d, 100, 200, 'c', 10);
    c.change(ctx);
    EXPECT_EQ(is_invalid_alignment(ctx), c.invalid) << c.name;
  }
}

}  // namespace
}  // namespace pcm
