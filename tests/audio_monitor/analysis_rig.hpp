// The software analysis service as its tests build it: a service with its owner definitions, a
// software source admitted through an owner token, and 10 ms blocks of 16-bit PCM.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_monitor/service.hpp"
#include "audio_monitor/software.hpp"
#include "common/clock.hpp"

namespace analysis_rig {

inline audio_monitor::SoftwareService make_service(std::uint8_t owners,
                                                   config::AudioQualityConfig settings = {},
                                                   std::uint64_t revision = 1) {
  auto service = audio_monitor::new_software_service(settings, revision, {}, owners);
  EXPECT_TRUE(service.has_value());
  return std::move(*service);
}

// A valid 36-character id numbered n.
inline std::string source_id(std::uint64_t n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(n));
  return buffer;
}

inline audio_monitor::SoftwareIdentity identity_for(const std::string& id, std::uint64_t channels,
                                                    std::uint32_t rate) {
  audio_monitor::SoftwareIdentity identity;
  identity.source_id = id;
  identity.normalised_reference = audio_monitor::normalised_source_reference(id);
  identity.format = {true, channels, rate};
  identity.fetch_generation = 1;
  identity.fetch_revision = 1;
  return identity;
}

// Admits the source (a fresh pending token) and answers the admitted token.
inline audio_monitor::OwnerToken admit(audio_monitor::WorkerContext& context,
                                       const std::string& id, std::uint64_t channels = 2,
                                       std::uint32_t rate = 48000) {
  auto token = audio_monitor::pending_owner(context, id);
  auto admitted =
      audio_monitor::admit_software_analysis(context, token, identity_for(id, channels, rate));
  EXPECT_TRUE(admitted.has_value()) << (admitted ? "" : admitted.error());
  return admitted ? *admitted : audio_monitor::OwnerToken{};
}

// A 10 ms block of a sine at `dbfs` (peak), 16-bit little-endian, starting at frame `start`.
inline std::shared_ptr<const std::vector<std::uint8_t>> sine_block(std::uint32_t rate,
                                                                   std::uint32_t channels,
                                                                   std::uint64_t start,
                                                                   double dbfs = -20.0,
                                                                   double hz = 997.0) {
  const std::uint32_t frames = rate / 100;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(std::size_t{frames} * channels * 2);
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(start + f) / rate;
    const auto code = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * t)));
    for (std::uint32_t c = 0; c < channels; ++c) {
      bytes->push_back(static_cast<std::uint8_t>(code & 0xff));
      bytes->push_back(static_cast<std::uint8_t>((code >> 8) & 0xff));
    }
  }
  return bytes;
}

inline audio_monitor::BlockDescriptor block_at(const std::string& id, std::uint32_t rate,
                                               std::uint32_t channels, std::uint64_t index,
                                               std::uint64_t observed_ns) {
  audio_monitor::BlockDescriptor block;
  block.source_key = id;
  block.run_identity = 7;
  block.interval_sequence = index;
  block.start_frame = index * (rate / 100);
  block.observed_ns = observed_ns;
  block.frames = rate / 100;
  block.channels = channels;
  block.sample_rate = rate;
  block.pcm_state_code = index == 0 ? 5 : 1;
  return block;
}

inline std::uint64_t drops(const audio_monitor::WorkerContext& context,
                           audio_monitor::DropReason reason) {
  return context->drops[static_cast<std::size_t>(reason)].load();
}

}  // namespace analysis_rig
