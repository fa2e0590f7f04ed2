// The small writers with which the sources listing reports an HTTP audio source's declaration:
// its profile name and its recording representation. Members are set on object values, whose
// members leave in ascending byte order. Pure functions.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace http_source {

inline constexpr std::string_view kOggOpusProfile = "stereo_48k_20ms_v1";
inline constexpr std::string_view kMp3Profile = "mpeg1_layer3_44k1_or_48k_mono_stereo_v1";
inline constexpr std::string_view kOriginalEncoded = "original_encoded";
inline constexpr std::string_view kDecodedPcm = "decoded_pcm";

// Sets "profile": the MP3 profile name when is_mp3, else the Ogg Opus one.
void write_http_profile(nlohmann::json& map, bool is_mp3);

// Sets the member `key` ("representation", "default_representation") to "decoded_pcm" when
// is_decoded, else "original_encoded".
void write_recording_representation(nlohmann::json& map, std::string_view key, bool is_decoded);

}  // namespace http_source
