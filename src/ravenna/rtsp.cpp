// RTSP DESCRIBE. The socket is blocking with per-call time-outs: the connect waits at most 2 s
// (non-blocking connect and poll), the send 1 s, and every read at most the time left until the
// overall deadline, which is never handed to the system as zero (that would mean no limit).
#include "ravenna/rtsp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/sockets.hpp"

namespace ravenna::rtsp {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::unexpected<std::string> rtsp_failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool set_time_option(int fd, int option, std::uint64_t ns) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1'000'000'000) / 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return false;  // zero means "wait for ever"
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool connect_within(int fd, const sockaddr_in& to, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t start = line.find_first_not_of(kWhiteSpace);
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(kWhiteSpace);
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return words;
    line.remove_prefix(end);
  }
}

struct ResponseHead {
  std::uint64_t content_length = 0;
};

// The header block's checks, in their order: status line, each header line, then what the SDP
// response needs.
std::expected<ResponseHead, std::string> check_head(std::string_view block) {
  if (!common::is_utf8(block)) return rtsp_failure(kInvalidHeaders);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = block.find("\r\n");
    lines.push_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  const std::vector<std::string_view> status = split_words(lines.front());
  if (status.size() < 2 || status[0] != "RTSP/1.0" || status[1] != "200")
    return rtsp_failure(kRejected);
  std::optional<std::uint64_t> length;
  bool cseq = false;
  bool sdp = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return rtsp_failure(kInvalidHeader);
    if (colon == 0) continue;
    const std::string name = ascii_lowered(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "transfer-encoding") return rtsp_failure(kTransferEncoding);
    if (name == "content-length") {
      if (length) return rtsp_failure(kDuplicateLength);
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t parsed = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return rtsp_failure(kInvalidLength);
      length = parsed;
    } else if (name == "cseq") {
      if (value != "1" || cseq) return rtsp_failure(kUnexpectedCseq);
      cseq = true;
    } else if (name == "content-type") {
      sdp = ascii_equal_nocase(trimmed(value.substr(0, value.find(';'))), "application/sdp");
    }
  }
  if (!length) return rtsp_failure(kLengthRequired);
  if (*length == 0 || *length > kMaxSdpBytes || !sdp || !cseq)
    return rtsp_failure(kInvalidSdpResponse);
  return ResponseHead{*length};
}

}  // namespace

std::string describe_request(const RavennaPreviewJob& job) {
  return "DESCRIBE rtsp://" + job.host + ':' + std::to_string(job.port) + job.path +
         " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: tolvane-monitor\r\n"
         "Connection: close\r\n\r\n";
}

DescribeOutcome read_describe_response(int connection, std::uint64_t deadline) {
  std::string buffer;
  std::optional<std::size_t> body_start;
  std::uint64_t body_length = 0;
  char piece[kReadPieceBytes];
  for (;;) {
    if (body_start && buffer.size() - *body_start >= body_length) break;
    const std::uint64_t now = common::uptime_raw_now_ns();
    if (now >= deadline) return rtsp_failure(kRequestTimedOut);
    if (!set_time_option(connection, SO_RCVTIMEO, deadline - now))
      return rtsp_failure(kTimeoutConfiguration);
    const ssize_t got = ::recv(connection, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return rtsp_failure(kResponseFailed);
    if (got == 0) return rtsp_failure(kTruncated);
    buffer.append(piece, static_cast<std::size_t>(got));
    if (buffer.size() > kMaxResponseBytes) return rtsp_failure(kTooLarge);
    if (body_start) continue;
    if (buffer.size() < 4) continue;
    const std::size_t end = buffer.find(kHeaderEnd);
    if (end == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) return rtsp_failure(kHeadersTooLarge);
      continue;
    }
    if (end > kMaxHeaderBytes) return rtsp_failure(kHeadersTooLarge);
    auto head = check_head(std::string_view(buffer).substr(0, end));
    if (!head) return std::unexpected(std::move(head.error()));
    body_start = end + kHeaderEnd.size();
    body_length = head->content_length;
  }
  std::string body = buffer.substr(*body_start, body_length);
  if (!common::is_utf8(body)) return rtsp_failure(kSdpNotUtf8);
  if (body.size() < 3 || !body.starts_with("v=0") || body.find('\0') != std::string::npos)
    return rtsp_failure(kInvalidSdpPayload);
  return body;
}

DescribeOutcome describe(const RavennaPreviewJob& job) {
  const std::uint64_t deadline = common::uptime_raw_now_ns() + kDescribeBudgetNs;
  common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return rtsp_failure(kCannotCreate);
  const int fd = socket.get();
  if (job.interface_index != 0 && !platform::bind_socket_to_interface(fd, job.interface_index))
    return rtsp_failure(kCannotPin);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(job.interface_address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return rtsp_failure(kCannotBind);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(job.port);
  to.sin_addr.s_addr = htonl(job.address);
  if (!connect_within(fd, to, kConnectTimeoutMs)) return rtsp_failure(kConnectionFailed);
  if (!set_time_option(fd, SO_SNDTIMEO, std::uint64_t{kSendTimeoutMs} * 1'000'000))
    return rtsp_failure(kTimeoutConfiguration);
  const std::string request = describe_request(job);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return rtsp_failure(kRequestFailed);
    }
    sent += static_cast<std::size_t>(n);
  }
  return read_describe_response(fd, deadline);
}

}  // namespace ravenna::rtsp
