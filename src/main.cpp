// Process entry of tolvane-monitor: hands the arguments to the start-up and exits with its status.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return server::main(args);
}
