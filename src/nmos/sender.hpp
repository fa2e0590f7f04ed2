// One NMOS sender as the discovery judges it: the readers of IS-04 resource documents (identity,
// version, text members), the verdict on a sender from its sender, flow and source documents
// with the reason it cannot be monitored, and the content digest that names what was judged.
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nmos/error.hpp"
#include "nmos/http/url.hpp"
#include "nmos/settings.hpp"

namespace nmos {

inline constexpr std::string_view kUnnamedSender = "Unnamed NMOS sender";
inline constexpr std::size_t kMaxLabelBytes = 128;

// One judged sender; the members of the view's "streams" entries, then what the preview keeps.
struct NmosStream {
  std::string id;
  std::string version;  // 64 lower-case hex digits: the content digest
  std::string api_version;
  std::string sender_version;
  std::string flow_version;
  std::string source_version;
  std::string label;
  std::string transport;
  std::optional<std::string> format;  // "L16", "L24" or "AM824"
  std::optional<std::uint64_t> sample_rate;
  std::uint64_t channels = 0;
  bool compatible = false;
  std::optional<std::string> reason;
  std::optional<std::string> manifest_origin;
  bool manifest_allowed = false;
  // Kept for the preview; not shown.
  http::HttpUrl query_url;  // the versioned Query API URL the sender was read under
  nlohmann::json sender;
};

// 36 characters: lower-case hex with "-" at 8, 13, 18, 23, version digit 1-5 at 14, variant
// 8, 9, a or b at 19.
bool is_canonical_id(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);
// 1-20 digits fitting 64 bits, ":", 1-9 digits.
bool is_resource_version(std::string_view text);

// The string member, or Invalid "missing NMOS resource field".
NmosResult<std::string> read_text_member(const nlohmann::json& document, std::string_view name);

// The expected id canonical and equal to the document's "id", and a valid "version".
NmosResult<void> check_identity(const nlohmann::json& document, std::string_view expected_id);

// Whether the sender is an active RTP sender with a canonical flow id, after its identity check.
NmosResult<bool> read_sender_listing(const nlohmann::json& sender);

// The judged sender; Invalid only for documents that lack required members.
NmosResult<NmosStream> accept_sender(const NmosQueryConfig& config, const http::HttpUrl& query_url,
                                     const nlohmann::json& sender, const nlohmann::json& flow,
                                     const nlohmann::json& source, std::string_view api_version);

// The SSRC the first "a=ssrc:" line declares, when its first word is a decimal 32-bit number.
std::optional<std::uint32_t> declared_ssrc(std::string_view sdp);

// The stream as a view entry (members in byte order of their names).
nlohmann::json stream_value(const NmosStream& stream);

}  // namespace nmos
