// The Query API test double (tests/fixtures/nmos/query_api_double.py) as a child process on a
// loopback port of its own: started with the number of senders it serves, driven by JSON
// commands, its request log read back, and stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

extern char** environ;

namespace test_support {

class QueryApiDouble {
 public:
  explicit QueryApiDouble(int senders) {
    const std::string script = std::string(TOLVANE_FIXTURES_DIR) + "/nmos/query_api_double.py";
    // The IS-04 schemas sit in the shared folder beside the project's root; without them (or
    // without jsonschema) the double serves unchecked.
    const std::string schemas =
        std::string(TOLVANE_FIXTURES_DIR) + "/../../../shared/nmos/is-04/APIs/schemas";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{"python3", script, schemas, std::to_string(senders)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  QueryApiDouble(const QueryApiDouble&) = delete;
  QueryApiDouble& operator=(const QueryApiDouble&) = delete;
  ~QueryApiDouble() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // 0 when python3 could not run the double.
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void command(const nlohmann::json& body) {
    HttpClient client(port_);
    client.request("POST", "/_control", {{"Content-Type", "application/json"}}, body.dump());
  }
  // Every request the double answered: its path, query and authorization header.
  nlohmann::json log() {
    HttpClient client(port_);
    return nlohmann::json::parse(client.request("GET", "/_log").body);
  }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
