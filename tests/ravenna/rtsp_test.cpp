// RTSP DESCRIBE against scripted devices on loopback: the request's exact bytes, a table of
// responses with each failure text (401, 302, RTSP/2.0, CSeq, lengths 0, 16384 and 16385, 8 KiB
// headers, the 24 KiB buffer, a byte order mark), responses sent in small pieces, a device that
// stays silent until the deadline, one that closes early, and a closed port.
#include "ravenna/rtsp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kBody = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Mic 1\r\nt=0 0\r\n";

// Accepts one connection, reads the request, sends the pieces (with a gap between them) and
// closes, or keeps the connection open for `hold` before closing.
class Device {
 public:
  explicit Device(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms,
                  std::chrono::milliseconds hold = 0ms)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces), gap, hold] {
      common::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && gap > 0ms) std::this_thread::sleep_for(gap);
        if (::send(c.get(), pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) return;
      }
      if (hold > 0ms) std::this_thread::sleep_for(hold);
    });
  }
  ~Device() { join(); }

  // The request as the device read it, once it has finished.
  std::string finished_request() {
    join();
    return request;
  }

  std::uint16_t port = 0;

 private:
  void join() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

 public:
  std::string request;

 private:
  common::UniqueFd listener_;
  std::thread thread_;
};

ravenna::RavennaPreviewJob job_for(std::uint16_t port) {
  ravenna::RavennaPreviewJob job;
  job.host = "studio.local";
  job.port = port;
  job.path = "/by-name/Mic%201";
  job.address = INADDR_LOOPBACK;
  job.interface_address = INADDR_LOOPBACK;
  return job;
}

std::string ok_head(std::size_t length, std::string_view extra = {}) {
  return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

ravenna::DescribeOutcome describe_with(std::vector<std::string> pieces,
                                       std::chrono::milliseconds gap = 0ms) {
  Device device(std::move(pieces), gap);
  return ravenna::rtsp::describe(job_for(device.port));
}

// A 200 head whose header block (before CR LF CR LF) is exactly `block` bytes.
std::string head_with_block(std::size_t length, std::size_t block) {
  std::string head = ok_head(length);
  head.resize(head.size() - 2);
  const std::string name = "X-Pad: ";
  return head + name + std::string(block - head.size() - name.size(), 'p') + "\r\n\r\n";
}

TEST(RavennaRtsp, RequestBytesAndAnSdpAnswer) {
  Device device({ok_head(kBody.size()) + kBody + "trailing bytes are ignored"});
  const ravenna::DescribeOutcome outcome = ravenna::rtsp::describe(job_for(device.port));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, kBody);
  EXPECT_EQ(device.finished_request(),
            "DESCRIBE rtsp://studio.local:" + std::to_string(device.port) +
                "/by-name/Mic%201 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                "User-Agent: tolvane-monitor\r\nConnection: close\r\n\r\n");
}

TEST(RavennaRtsp, ResponseRefusals) {
  struct Case {
    const char* what;
    std::string response;
    std::string_view expected;  // empty: the body is the result
  };
  const std::string big(16384 - 3, 's');
  const std::vector<Case> cases{
      {"401", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic\r\n\r\n",
       ravenna::rtsp::kRejected},
      {"302", "RTSP/1.0 302 Found\r\nCSeq: 1\r\nLocation: rtsp://elsewhere/\r\n\r\n",
       ravenna::rtsp::kRejected},
      {"RTSP/2.0", "RTSP/2.0 200 OK\r\nCSeq: 1\r\n\r\n", ravenna::rtsp::kRejected},
      {"status alone", "RTSP/1.0\r\n\r\n", ravenna::rtsp::kRejected},
      {"CSeq 2", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", ravenna::rtsp::kUnexpectedCseq},
      {"two CSeq", "RTSP/1.0 200 OK\r\nCSeq: 1\r\ncseq: 1\r\n\r\n", ravenna::rtsp::kUnexpectedCseq},
      {"no CSeq",
       "RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(kBody.size()) + "\r\n\r\n" + kBody,
       ravenna::rtsp::kInvalidSdpResponse},
      {"no length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n\r\n" + kBody,
       ravenna::rtsp::kLengthRequired},
      {"length 0", ok_head(0), ravenna::rtsp::kInvalidSdpResponse},
      {"length 16385", ok_head(16385) + "v=0" + std::string(16382, 's'),
       ravenna::rtsp::kInvalidSdpResponse},
      {"length 16384", ok_head(16384) + "v=0" + big, ""},
      {"two lengths", ok_head(5, "Content-Length: 5\r\n") + "v=0\r\n",
       ravenna::rtsp::kDuplicateLength},
      {"length +", ok_head(0).replace(ok_head(0).find("Length: 0"), 9, "Length: +"),
       ravenna::rtsp::kInvalidLength},
      {"length -1", ok_head(0).replace(ok_head(0).find("Length: 0"), 9, "Length: -1"),
       ravenna::rtsp::kInvalidLength},
      {"length overflow",
       ok_head(0).replace(ok_head(0).find("Length: 0"), 9, "Length: 18446744073709551616"),
       ravenna::rtsp::kInvalidLength},
      {"length +5", ok_head(0).replace(ok_head(0).find("Length: 0"), 9, "Length: +5") + "v=0\r\n",
       ""},
      {"text/plain",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nv=0\r\n",
       ravenna::rtsp::kInvalidSdpResponse},
      {"later type replaces", ok_head(5, "Content-Type: text/plain\r\n") + "v=0\r\n",
       ravenna::rtsp::kInvalidSdpResponse},
      {"charset parameter",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: Application/SDP; charset=utf-8\r\n"
       "Content-Length: 5\r\n\r\nv=0\r\n",
       ""},
      {"transfer encoding", ok_head(5, "Transfer-Encoding: chunked\r\n") + "v=0\r\n",
       ravenna::rtsp::kTransferEncoding},
      {"line without colon", ok_head(5, "Broken header\r\n") + "v=0\r\n",
       ravenna::rtsp::kInvalidHeader},
      {"line with a leading colon", ok_head(5, ":skipped\r\n") + "v=0\r\n", ""},
      {"headers not UTF-8", ok_head(5, "X-Name: \xFF\r\n") + "v=0\r\n",
       ravenna::rtsp::kInvalidHeaders},
      {"byte order mark", ok_head(8) + "\xEF\xBB\xBFv=0\r\n", ravenna::rtsp::kInvalidSdpPayload},
      {"not v=0", ok_head(5) + "o=-\r\n", ravenna::rtsp::kInvalidSdpPayload},
      {"NUL in the body", ok_head(6) + std::string("v=0\r\n\0", 6),
       ravenna::rtsp::kInvalidSdpPayload},
      {"body not UTF-8", ok_head(6) + "v=0\xC3\x28\n", ravenna::rtsp::kSdpNotUtf8},
      {"closed before the body", ok_head(50) + "v=0\r\n", ravenna::rtsp::kTruncated},
      {"closed at once", "", ravenna::rtsp::kTruncated},
  };
  for (const Case& c : cases) {
    auto outcome = describe_with({c.response});
    if (c.expected.empty()) {
      EXPECT_TRUE(outcome) << c.what << ": " << (outcome ? "" : outcome.error());
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), c.expected) << c.what;
    }
  }
}

TEST(RavennaRtsp, SizeLimits) {
  // Headers of exactly 8192 bytes before CR LF CR LF pass; one more byte does not.
  const std::string exact = head_with_block(kBody.size(), 8192);
  ASSERT_EQ(exact.find("\r\n\r\n"), 8192u);
  EXPECT_TRUE(describe_with({exact + kBody}));
  auto over = describe_with({head_with_block(kBody.size(), 8193) + kBody});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ravenna::rtsp::kHeadersTooLarge);
  auto endless = describe_with({"RTSP/1.0 200 OK\r\n" + std::string(9000, 'h')});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), ravenna::rtsp::kHeadersTooLarge) << "no end of headers in 8 KiB";

  // The buffer holds at most 24576 bytes: 8 KiB of headers and a 16 KiB body do not fit.
  const std::string body = "v=0" + std::string(16384 - 3, 'b');
  auto large = describe_with({head_with_block(16384, 8192) + body});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), ravenna::rtsp::kTooLarge);
  EXPECT_TRUE(describe_with({head_with_block(16384, 8188) + body})) << "24576 bytes fit";
}

TEST(RavennaRtsp, PiecesSilenceAndClosedPorts) {
  const std::string whole = ok_head(kBody.size()) + kBody;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < whole.size(); i += 7) pieces.push_back(whole.substr(i, 7));
  auto assembled = describe_with(pieces, 10ms);
  ASSERT_TRUE(assembled) << assembled.error();
  EXPECT_EQ(*assembled, kBody);

  const auto began = std::chrono::steady_clock::now();
  ravenna::DescribeOutcome silent;
  {
    Device device({}, 0ms, 5s);
    silent = ravenna::rtsp::describe(job_for(device.port));
  }
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), ravenna::rtsp::kResponseFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3900ms) << "waited until the deadline";

  std::uint16_t closed_port = 0;
  {
    Device device({});
    closed_port = device.port;
  }
  auto refused = ravenna::rtsp::describe(job_for(closed_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ravenna::rtsp::kConnectionFailed);

  ravenna::RavennaPreviewJob unbindable = job_for(closed_port);
  unbindable.interface_address = 0x0A0B0C0D;  // not an address of this host
  EXPECT_EQ(ravenna::rtsp::describe(unbindable).error(), ravenna::rtsp::kCannotBind);
  ravenna::RavennaPreviewJob unpinnable = job_for(closed_port);
  unpinnable.interface_index = 999'999;
  EXPECT_EQ(ravenna::rtsp::describe(unpinnable).error(), ravenna::rtsp::kCannotPin);
}

}  // namespace
