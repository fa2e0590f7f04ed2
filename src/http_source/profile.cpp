// Profile and representation members of the sources listing.
#include "http_source/profile.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace http_source {

void write_http_profile(nlohmann::json& map, bool is_mp3) {
  map["profile"] = is_mp3 ? kMp3Profile : kOggOpusProfile;
}

void write_recording_representation(nlohmann::json& map, std::string_view key, bool is_decoded) {
  map[std::string(key)] = is_decoded ? kDecodedPcm : kOriginalEncoded;
}

}  // namespace http_source
