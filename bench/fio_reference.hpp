// The reference the segment writer benchmarks compare with: fio writing the same number and size
// of files, one after another per job, each synced when it is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_support {

// fio's write bandwidth in bytes per second for `files` files of `bytes` each, `jobs` at a time,
// written in blocks of `block_bytes`; 0 when fio did not run or gave no figure.
inline double fio_write_bytes_per_second(const std::string& dir, int jobs, std::uint64_t files,
                                         std::uint64_t bytes, std::uint64_t block_bytes) {
  const std::string command = fmt::format(
      "fio --name=segments --directory={} --rw=write --bs={} --filesize={} --nrfiles={} "
      "--file_service_type=sequential --numjobs={} --fsync_on_close=1 --ioengine=psync "
      "--group_reporting --output-format=json 2>/dev/null",
      dir, block_bytes, bytes, files, jobs);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("jobs") || parsed["jobs"].empty()) return 0;
  return parsed["jobs"][0]["write"]["bw_bytes"].get<double>();
}

}  // namespace bench_support
