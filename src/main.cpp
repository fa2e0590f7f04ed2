// Process entry of tolvane-monitor. For now it only explains how it is called.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fputs(
        "Usage: tolvane-monitor [setup|backup|restore|verify-backup|fleet-node] [options]\n",
        stderr);
    return 1;
  }
  std::fputs("Error: the server entry is not available in this build\n", stderr);
  return 1;
}
