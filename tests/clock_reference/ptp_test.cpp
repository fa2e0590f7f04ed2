#include "clock_reference/ptp.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace clock_reference {
namespace {

// A listening Unix socket at path, closed (the file stays) when the holder goes.
class UnixSocketAt {
 public:
  explicit UnixSocketAt(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~UnixSocketAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(PtpEndpoint, ConfiguredEndpointWins) {
  config::PtpConfig ptp;
  ptp.endpoint = "/srv/ptp/mgmt";
  EXPECT_EQ(resolve_ptp_endpoint(ptp), "/srv/ptp/mgmt");
}

TEST(PtpEndpoint, FirstCandidateThatIsASocket) {
  test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string first = dir / "ptp4lro";
  const std::string second = dir / "second";
  const std::array<std::string_view, 2> candidates{first, second};
  const config::PtpConfig automatic;

  EXPECT_EQ(resolve_ptp_endpoint(automatic, candidates), first);  // neither exists

  std::ofstream(first) << "not a socket";
  UnixSocketAt socket_second(second);
  ASSERT_TRUE(socket_second.bound());
  EXPECT_EQ(resolve_ptp_endpoint(automatic, candidates), second);

  ASSERT_EQ(::unlink(first.c_str()), 0);
  UnixSocketAt socket_first(first);
  ASSERT_TRUE(socket_first.bound());
  EXPECT_EQ(resolve_ptp_endpoint(automatic, candidates), first);
}

}  // namespace
}  // namespace clock_reference
