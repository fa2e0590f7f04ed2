// Display texts of the NMOS discovery's error kinds.
#include "nmos/error.hpp"

#include <fmt/format.h>

namespace nmos {

namespace {

constexpr std::string_view kUnreachableText = "NMOS endpoint could not be reached";
constexpr std::string_view kTimeLimitText = "NMOS request exceeded its time limit";
constexpr std::string_view kTooLargeText = "NMOS response exceeds the bounded resource limit";
constexpr std::string_view kBusyText = "another NMOS request is in progress";
constexpr std::string_view kDisabledText = "NMOS discovery is disabled";
constexpr std::string_view kSelectionChangedText =
    "NMOS selection or settings changed; refresh and preview again";
constexpr std::string_view kStaleText =
    "NMOS results are stale; refresh discovery before selecting a sender";
constexpr std::string_view kOriginNotAllowedText =
    "manifest origin is not allowed; explicitly add its origin in discovery settings";
constexpr std::string_view kPreviewMissingText =
    "preview this sender again before monitoring; preview is missing or expired";

}  // namespace

std::string format_nmos_error(const NmosError& error) {
  using K = NmosError::Kind;
  switch (error.kind) {
    case K::Invalid:
      return error.text;
    case K::EndpointStatus:
      return fmt::format("NMOS endpoint returned HTTP {}; redirects are disabled", error.status);
    case K::Unreachable:
      return std::string(kUnreachableText);
    case K::TimeLimit:
      return std::string(kTimeLimitText);
    case K::ResponseTooLarge:
      return std::string(kTooLargeText);
    case K::Busy:
      return std::string(kBusyText);
    case K::Disabled:
      return std::string(kDisabledText);
    case K::SelectionChanged:
      return std::string(kSelectionChangedText);
    case K::Stale:
      return std::string(kStaleText);
    case K::ManifestOriginNotAllowed:
      return std::string(kOriginNotAllowedText);
    case K::PreviewMissing:
      return std::string(kPreviewMissingText);
    case K::UnsupportedSender:
      return "unsupported sender: " + error.text;
  }
  return error.text;
}

}  // namespace nmos
