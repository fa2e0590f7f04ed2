// The RTSP DESCRIBE client of RAVENNA discovery: one request (CSeq 1, no authentication, no
// redirects, no keep-alive) over a fresh TCP connection pinned to the discovery interface, and a
// response that must be a plain 200 with an SDP body of known length. A blocking call bounded by
// 4 s overall; it touches no shared state, so it runs on a blocking worker with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravenna/preview.hpp"

namespace ravenna::rtsp {

inline constexpr std::uint64_t kDescribeBudgetNs = 4'000'000'000;
inline constexpr int kConnectTimeoutMs = 2000;
inline constexpr int kSendTimeoutMs = 1000;
inline constexpr std::size_t kReadPieceBytes = 2048;
inline constexpr std::size_t kMaxResponseBytes = 24576;
inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::uint64_t kMaxSdpBytes = 16384;

inline constexpr std::string_view kCannotCreate = "cannot create RTSP socket";
inline constexpr std::string_view kCannotPin = "cannot pin RTSP to discovery interface";
inline constexpr std::string_view kCannotBind = "cannot bind RTSP to discovery interface";
inline constexpr std::string_view kConnectionFailed = "RTSP connection failed";
inline constexpr std::string_view kTimeoutConfiguration = "RTSP timeout configuration failed";
inline constexpr std::string_view kRequestFailed = "RTSP request failed";
inline constexpr std::string_view kRequestTimedOut = "RTSP request timed out";
inline constexpr std::string_view kResponseFailed = "RTSP response timed out or failed";
inline constexpr std::string_view kTruncated = "truncated RTSP response";
inline constexpr std::string_view kTooLarge = "RTSP response too large";
inline constexpr std::string_view kHeadersTooLarge = "RTSP headers too large";
inline constexpr std::string_view kInvalidHeaders = "invalid RTSP headers";
inline constexpr std::string_view kRejected =
    "RTSP DESCRIBE rejected; redirects and authentication are unsupported";
inline constexpr std::string_view kInvalidHeader = "invalid RTSP header";
inline constexpr std::string_view kTransferEncoding = "RTSP transfer encoding unsupported";
inline constexpr std::string_view kDuplicateLength = "duplicate RTSP length";
inline constexpr std::string_view kInvalidLength = "invalid RTSP length";
inline constexpr std::string_view kUnexpectedCseq = "unexpected RTSP CSeq";
inline constexpr std::string_view kLengthRequired = "RTSP Content-Length required";
inline constexpr std::string_view kInvalidSdpResponse = "invalid RTSP SDP response";
inline constexpr std::string_view kSdpNotUtf8 = "SDP is not UTF-8";
inline constexpr std::string_view kInvalidSdpPayload = "invalid SDP payload";

// The request bytes for the job's host, port and path.
std::string describe_request(const RavennaPreviewJob& job);

// The whole exchange: the SDP text or one of the failure texts above. Always closes its socket.
DescribeOutcome describe(const RavennaPreviewJob& job);

// Reads and checks the response on a connected socket until `deadline` (uptime ns).
DescribeOutcome read_describe_response(int connection, std::uint64_t deadline);

}  // namespace ravenna::rtsp
