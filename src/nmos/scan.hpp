// The Query API sender scan: the registry's versions (v1.3 before v1.2), up to four pages of
// active senders per version, at most 256 senders per version and 256 candidates in all, each
// candidate followed to its flow and source by at most four resolutions at once. All or nothing:
// any failure fails the scan. Runs on the server's io_context; cancelling it cancels its
// resolutions. Include only from .cpp files (Asio's awaitable).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/http/fetch.hpp"
#include "nmos/sender.hpp"
#include "nmos/settings.hpp"

namespace nmos {

inline constexpr std::size_t kMaxPagesPerVersion = 4;
inline constexpr std::size_t kMaxScanEntries = 256;
inline constexpr std::size_t kMaxResolutions = 4;
inline constexpr std::size_t kMaxVersionList = 32;
inline constexpr std::size_t kPageRequestLimit = 128;

struct ScanResult {
  std::vector<std::string> api_versions;
  std::map<std::string, NmosStream> streams;
  bool truncated = false;
};

// One candidate sender to resolve.
struct ScanWorkItem {
  std::string api_version;
  http::HttpUrl query_url;
  nlohmann::json sender;
};

struct ScanSkipped {};
using ResolvedCandidate = std::variant<ScanSkipped, NmosStream>;

http::Task<NmosResult<ScanResult>> scan_senders(http::Client client, SharedQueryConfig config);

http::Task<NmosResult<ResolvedCandidate>> resolve_scan_candidate(http::Client client,
                                                                 SharedQueryConfig config,
                                                                 ScanWorkItem item);

// A senders page body read as the strict reader's array; "invalid senders collection", or
// ResponseTooLarge past 256 elements.
NmosResult<nlohmann::json> read_senders_page(std::string_view body);

}  // namespace nmos
