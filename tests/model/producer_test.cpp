#include "model/producer.hpp"

#include <gtest/gtest.h>

namespace model {
namespace {

constexpr std::string_view kProducerUuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr std::string_view kProducerId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

store::MediaIdentity mp3_media(std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  return store::MediaIdentity{store::Mp3Identity{rate, channels}};
}

store::SoftwareProducer radio_producer(std::string_view source_id, bool ogg = false) {
  store::SoftwareProducer p;
  p.source_revision = 7;
  p.fetch_epoch = 3;
  if (ogg)
    p.ogg_serial = 12345;
  else
    p.media = mp3_media();
  p.producer_run_id = software_producer_text(
      ogg ? store::MediaIdentity{store::OggOpusIdentity{12345}} : mp3_media(), source_id, 7, 3);
  p.sample_position_basis = "relative_decoded_pcm_frames";
  p.observation_semantics = "local_observation_not_source_clock";
  return p;
}

TEST(ProducerIdentity, NormalisedTexts) {
  EXPECT_EQ(normalize_identifier("0A1B-C2"), "0a1bc2");
  EXPECT_EQ(normalize_identifier("Zz-é-"), "zzé");
  EXPECT_EQ(software_producer_text(mp3_media(), kProducerUuid, 7, 3),
            "software:radio:0a1b2c3d4e5f60718293a4b5c6d7e8f9:7:3:mp3:48000:2");
  EXPECT_EQ(software_producer_text(store::MediaIdentity{store::OggOpusIdentity{4294967295u}},
                                   kProducerId, 18446744073709551615ull, 1),
            "software:radio:0a1b2c3d4e5f60718293a4b5c6d7e8f9:18446744073709551615:1:4294967295");
}

TEST(ProducerIdentity, SoftwareAnalysisIdentity) {
  const auto ok = validate_software_analysis_identity(kProducerUuid, 7, 3, mp3_media(44100, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source_id, kProducerUuid);
  EXPECT_EQ(ok->producer_run_id, "software:radio:0a1b2c3d4e5f60718293a4b5c6d7e8f9:7:3:mp3:44100:1");
  struct Case {
    std::string id;
    std::uint64_t revision, epoch;
    store::MediaIdentity media;
  };
  const Case refused[] = {
      {std::string(32, '0'), 7, 3, mp3_media()},
      {"00000000-0000-0000-0000-000000000000", 7, 3, mp3_media()},
      {std::string(kProducerId) + "0", 7, 3, mp3_media()},
      {"0a1b2c3d4e5f60718293a4b5c6d7e8fg", 7, 3, mp3_media()},
      {"0a1b2c3d-4e5f60718293-a4b5c6d7e8f9a", 7, 3, mp3_media()},
      {std::string(kProducerId), 0, 3, mp3_media()},
      {std::string(kProducerId), 7, 0, mp3_media()},
      {std::string(kProducerId), 7, 3, mp3_media(96000, 2)},
      {std::string(kProducerId), 7, 3, mp3_media(48000, 3)},
  };
  for (const Case& c : refused) {
    const auto r = validate_software_analysis_identity(c.id, c.revision, c.epoch, c.media);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), "invalid software analysis identity");
  }
  EXPECT_TRUE(validate_software_analysis_identity(kProducerId, 1, 1,
                                                  store::MediaIdentity{store::OggOpusIdentity{0}}));
}

TEST(ProducerIdentity, SoftwareProducerRecord) {
  EXPECT_TRUE(validate_software_producer(radio_producer(kProducerUuid), kProducerUuid));
  EXPECT_TRUE(validate_software_producer(radio_producer(kProducerId, true), kProducerUuid));
  const auto refuse = [](store::SoftwareProducer p, std::string_view source_id = kProducerUuid) {
    const auto r = validate_software_producer(p, source_id);
    return r ? std::string("valid") : r.error();
  };
  const std::string codec = "invalid software codec provenance";
  const std::string identity = "invalid software producer identity";
  auto p = radio_producer(kProducerUuid);
  p.media = mp3_media(96000, 2);
  EXPECT_EQ(refuse(p), codec);
  p.media = mp3_media(48000, 3);
  EXPECT_EQ(refuse(p), codec);
  p = radio_producer(kProducerUuid, true);
  p.media = mp3_media();
  EXPECT_EQ(refuse(p), codec);
  p = radio_producer(kProducerUuid);
  p.media.reset();
  EXPECT_EQ(refuse(p), codec);
  p = radio_producer(kProducerUuid);
  p.media = store::MediaIdentity{store::OggOpusIdentity{1}};
  EXPECT_EQ(refuse(p), codec);

  p = radio_producer(kProducerUuid);
  p.producer_run_id = "software:radio:0A1B2C3D4E5F60718293A4B5C6D7E8F9:7:3:mp3:48000:2";
  EXPECT_EQ(refuse(p), identity);
  p.producer_run_id = "software:radio:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9:7:3:mp3:48000:2";
  EXPECT_EQ(refuse(p), identity);
  p = radio_producer(kProducerUuid);
  p.sample_position_basis = "absolute";
  EXPECT_EQ(refuse(p), identity);
  p = radio_producer(kProducerUuid);
  p.observation_semantics.clear();
  EXPECT_EQ(refuse(p), identity);
  p = radio_producer(kProducerUuid);
  p.source_revision = 0;
  EXPECT_EQ(refuse(p), identity);
  p = radio_producer(std::string(32, '0'));
  EXPECT_EQ(refuse(p, std::string(32, '0')), identity);
  p = radio_producer("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(refuse(p, "00000000-0000-0000-0000-000000000000"), identity);
  p = radio_producer("studio-a");
  EXPECT_EQ(refuse(p, "studio-a"), identity);
}

TEST(ProducerIdentity, CaptureProducer) {
  const auto message = [](const ManifestProducer& m) {
    const auto r = validate_capture_producer(m);
    return r ? std::string("valid") : r.error();
  };
  const std::string refused = "invalid capture producer identity";
  for (std::uint8_t kind : {1, 2, 5, 6}) {
    ManifestProducer m{.kind = kind, .identity = std::string(128, 'p'), .companion = 44};
    const auto r = validate_capture_producer(m);
    ASSERT_TRUE(r) << int(kind);
    EXPECT_EQ(std::get<CapturedProducer>(*r), (CapturedProducer{std::string(128, 'p'), 44}));
  }
  EXPECT_EQ(message({.kind = 1, .identity = std::string(129, 'p')}), refused);
  EXPECT_EQ(message({.kind = 1, .identity = "tab\there"}), refused);
  EXPECT_EQ(message({.kind = 1, .identity = "c1\xc2\x85"}), refused);  // U+0085
  EXPECT_EQ(message({.kind = 1, .identity = "bad\xff"}), refused);
  EXPECT_EQ(message({.kind = 1, .identity = "Studio ü"}), "valid");
  EXPECT_EQ(message({.kind = 1, .identity = ""}), refused);
  for (std::uint8_t kind : {0, 3, 4, 7})
    EXPECT_EQ(message({.kind = kind, .identity = "p"}), refused) << int(kind);

  ManifestProducer software{.kind = 3,
                            .software = radio_producer(kProducerUuid),
                            .source_id = std::string(kProducerUuid),
                            .media_tag = 2,
                            .software_binding = 5,
                            .software_binding_echo = 5};
  const auto r = validate_capture_producer(software);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<const store::SoftwareProducer*>(*r), &*software.software);
  ManifestProducer changed = software;
  changed.media_tag = 1;
  EXPECT_EQ(message(changed), refused);
  changed.kind = 4;
  EXPECT_EQ(message(changed), "valid");
  changed.media_tag = 2;
  EXPECT_EQ(message(changed), refused);
  changed = software;
  changed.identity = "x";
  EXPECT_EQ(message(changed), refused);
  changed = software;
  changed.software_binding_echo = 6;
  EXPECT_EQ(message(changed), refused);
  changed = software;
  changed.kind = 1;
  EXPECT_EQ(message(changed), refused);
  changed = software;
  changed.source_id = "0a1b2c3d4e5f60718293a4b5c6d7e8f0";
  EXPECT_EQ(message(changed), "invalid software producer identity");
  changed = software;
  changed.software->media = mp3_media(22050, 2);
  EXPECT_EQ(message(changed), "invalid software codec provenance");
}

}  // namespace
}  // namespace model
