// PCM domains and PCM contexts as recorders, paired recorders and PCM exports exchange them: the
// identity of one continuous PCM stream of a source in one capture run, and one stretch of a
// recorded WAV file bound to its domain. Every consumer checks a domain or context here before
// trusting it, and compares domains by the one equality rule below. Pure functions that
// allocate nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "export_jobs/records.hpp"
#include "model/pcm_binding.hpp"

namespace pcm {

// The domain is the whole-source PCM binding the status model writes; its coordinates are
// absent for "local_delivery" and the source-tick declaration for "source_ticks".
using PcmDomain = model::PcmSourceBinding;
using PcmCoordinates = std::optional<model::SourceTicks>;
using PcmContext = export_jobs::PcmContext;

inline constexpr std::uint64_t kWavHeaderBytes = 44;

// 44100, 48000 or 96000.
bool is_pcm_sample_rate(std::uint32_t rate);

// Channels x 3 for L24, x 2 for L16.
inline std::uint64_t bytes_per_frame(const PcmDomain& domain) {
  return std::uint64_t{domain.channels} * (domain.is_l24 ? 3 : 2);
}

// Texts within their byte limits (source 1 to 256, engine run 1 to 128), valid UTF-8 without a
// control character (below U+0020, or U+007F to U+009F); PCM epoch not 0; a supported rate;
// 1 to 64 channels; source-tick coordinates with a binding identifier of 32 lower-case hex
// digits not all "0", declaration revision and timing epoch not 0, payload type at most 127.
bool is_valid_domain(const PcmDomain& domain);

// Equal rate, channels, source, engine run, PCM epoch and format, and equal coordinates: both
// local delivery, or both source ticks with equal SSRC, payload type, binding identifier,
// declaration revision and timing epoch. The paired comparison and the assembly use this one
// rule.
inline bool domains_equal(const PcmDomain& a, const PcmDomain& b) {
  return a == b;
}

// Equal format, sample rate and channels: the same PCM shape, whatever the stream.
inline bool same_pcm_shape(const PcmDomain& a, const PcmDomain& b) {
  return a.is_l24 == b.is_l24 && a.sample_rate == b.sample_rate && a.channels == b.channels;
}

// True when the context must not be used: its domain is invalid, its source ticks are empty or
// reversed, its domain has no source-tick coordinates, a digest is not set, or the WAV header
// and the frames up to the end of the span do not fit the container (overflow included).
bool is_invalid_alignment(const PcmContext& context);

}  // namespace pcm
