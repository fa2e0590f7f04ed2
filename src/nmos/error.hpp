// The error of the read-only NMOS discovery: one kind per failure the operator routes tell apart,
// with its fixed display text. Every refusal of the settings, the fetch, the paging, the scan and
// the manifest fetch is one of these; only the routes turn a kind into an HTTP status.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nmos {

struct NmosError {
  enum class Kind : std::uint8_t {
    Invalid,         // `text` holds the fixed message
    EndpointStatus,  // `status` holds the HTTP status
    Unreachable,
    TimeLimit,
    ResponseTooLarge,
    Busy,
    Disabled,
    SelectionChanged,
    Stale,
    ManifestOriginNotAllowed,
    PreviewMissing,
    UnsupportedSender,  // `text` holds the reason
  };

  Kind kind = Kind::Invalid;
  std::string text;
  unsigned status = 0;

  static NmosError invalid(std::string_view message) {
    return {Kind::Invalid, std::string(message), 0};
  }
  static NmosError endpoint_status(unsigned code) { return {Kind::EndpointStatus, {}, code}; }
  static NmosError of(Kind kind) { return {kind, {}, 0}; }
  static NmosError unsupported(std::string_view reason) {
    return {Kind::UnsupportedSender, std::string(reason), 0};
  }

  bool operator==(const NmosError&) const = default;
};

template <class T>
using NmosResult = std::expected<T, NmosError>;

inline std::unexpected<NmosError> nmos_failure(NmosError error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<NmosError> nmos_invalid(std::string_view message) {
  return std::unexpected(NmosError::invalid(message));
}
inline std::unexpected<NmosError> nmos_failure(NmosError::Kind kind) {
  return std::unexpected(NmosError::of(kind));
}

// The display text: the message itself for Invalid, "NMOS endpoint returned HTTP {status};
// redirects are disabled", "unsupported sender: {reason}", or the kind's fixed sentence.
std::string format_nmos_error(const NmosError& error);

}  // namespace nmos
