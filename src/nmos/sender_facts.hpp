// What the NMOS registry client knows about one sender when a source is made from its SDP:
// whether the SDP (transport file) was obtained and, when not, the failure it stored; the
// sender's audio sample rate, encoding name and channel count as the registry describes them.
// A plain value the client fills and hands over; it refers to nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nmos {

struct SenderFacts {
  bool sdp_obtained = false;
  std::optional<std::string> failure;  // when the SDP was not obtained, if the client kept one
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> encoding;  // e.g. "L24"
  std::uint64_t channels = 0;
};

}  // namespace nmos
