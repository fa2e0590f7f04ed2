// Two network namespaces joined by a veth pair, for tests that run the server in one and a peer
// in the other: the monitor's end is 10.77.0.1/24, the peer's 10.77.0.2/24 with the multicast
// route. Both namespaces are deleted by `remove` (and on destruction).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace test_support {

class VethNamespaces {
 public:
  enum class Made { Yes, NoNamespaces, NoPair };

  VethNamespaces() = default;
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;
  ~VethNamespaces() { remove(); }

  // Names are the prefixes with "m" (monitor) or "p" (peer) and the process id's last digits.
  Made make(const std::string& ns_prefix, const std::string& if_prefix) {
    const std::string tag = std::to_string(::getpid() % 100000);
    monitor_ns = ns_prefix + "m" + tag;
    peer_ns = ns_prefix + "p" + tag;
    monitor_if = if_prefix + "m" + tag;
    peer_if = if_prefix + "p" + tag;
    if (ip({"netns", "add", monitor_ns}) != 0) return Made::NoNamespaces;
    made_ = true;
    const bool joined =
        ip({"netns", "add", peer_ns}) == 0 &&
        ip({"link", "add", monitor_if, "type", "veth", "peer", "name", peer_if}) == 0 &&
        ip({"link", "set", monitor_if, "netns", monitor_ns}) == 0 &&
        ip({"link", "set", peer_if, "netns", peer_ns}) == 0 &&
        ip({"-n", monitor_ns, "addr", "add", "10.77.0.1/24", "dev", monitor_if}) == 0 &&
        ip({"-n", monitor_ns, "link", "set", monitor_if, "up"}) == 0 &&
        ip({"-n", monitor_ns, "link", "set", "lo", "up"}) == 0 &&
        ip({"-n", peer_ns, "addr", "add", "10.77.0.2/24", "dev", peer_if}) == 0 &&
        ip({"-n", peer_ns, "link", "set", peer_if, "up"}) == 0 &&
        ip({"-n", peer_ns, "link", "set", "lo", "up"}) == 0 &&
        ip({"-n", peer_ns, "route", "add", "224.0.0.0/4", "dev", peer_if}) == 0;
    return joined ? Made::Yes : Made::NoPair;
  }

  void remove() {
    if (!made_) return;
    made_ = false;
    ip({"netns", "del", peer_ns});
    ip({"netns", "del", monitor_ns});
  }

  std::string monitor_ns, peer_ns, monitor_if, peer_if;

 private:
  static int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run_program(args).status;
  }

  bool made_ = false;
};

}  // namespace test_support
