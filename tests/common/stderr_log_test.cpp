#include "common/stderr_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/bounded_line.hpp"
#include "common/unique_fd.hpp"

namespace common {
namespace {

// A pipe whose read end is drained by a thread, so writers never fill it; collect() closes the
// write end and gives every byte written.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    reader_ = std::thread([this] {
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~DrainedPipe() {
    write_end_.reset();
    if (reader_.joinable()) reader_.join();
  }

  int write_fd() const { return write_end_.get(); }
  std::string collect() {
    write_end_.reset();
    reader_.join();
    return received_;
  }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::thread reader_;
  std::string received_;
};

TEST(StderrLogTest, EachLineEndsInExactlyOneNewline) {
  const std::string long_line(10'000, 'L');
  BoundedLine full;
  ASSERT_TRUE(full.append(std::string(BoundedLine::kCapacity, 'F')));

  DrainedPipe pipe;
  EXPECT_TRUE(write_diagnostic_line(pipe.write_fd(), "private loss stall pid=1"));
  EXPECT_TRUE(write_diagnostic_line(pipe.write_fd(), "already ended\n"));
  EXPECT_TRUE(write_diagnostic_line(pipe.write_fd(), ""));
  EXPECT_TRUE(write_diagnostic_line(pipe.write_fd(), full.view()));
  EXPECT_TRUE(write_diagnostic_line(pipe.write_fd(), long_line));
  EXPECT_EQ(pipe.collect(), "private loss stall pid=1\nalready ended\n\n" +
                                std::string(BoundedLine::kCapacity, 'F') + "\n" + long_line + "\n");
}

TEST(StderrLogTest, FailedWriteIsCountedAndKeepsErrno) {
  const std::uint64_t before = failed_diagnostic_writes();
  errno = ENOENT;
  EXPECT_FALSE(write_diagnostic_line(-1, "nowhere to go"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(failed_diagnostic_writes(), before + 1);
}

TEST(StderrLogTest, WritesToStandardError) {
  DrainedPipe pipe;
  const UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(::dup2(pipe.write_fd(), STDERR_FILENO), STDERR_FILENO);
  BoundedLine line;
  ASSERT_TRUE(line.append_fmt("private quota stall pid={}", 99));
  const bool bounded_written = write_stderr_line(line);
  const bool text_written = write_stderr_line("second\n");
  ::dup2(saved.get(), STDERR_FILENO);
  EXPECT_TRUE(bounded_written);
  EXPECT_TRUE(text_written);
  EXPECT_EQ(pipe.collect(), "private quota stall pid=99\nsecond\n");
}

// Lines longer than the pipe's atomic write size would interleave without the lock.
TEST(StderrLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kWriters = 6;
  constexpr int kLinesEach = 60;
  auto line_of = [](int writer, int seq) {
    const std::size_t filler =
        1 + static_cast<std::size_t>((writer * 7919 + seq * 104729) % 20'000);
    return fmt::format("w{} n{} {}", writer, seq,
                       std::string(filler, static_cast<char>('a' + writer)));
  };

  DrainedPipe pipe;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kLinesEach; ++n) write_diagnostic_line(pipe.write_fd(), line_of(w, n));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string received = pipe.collect();

  // Every line arrives whole, and each writer's lines in its own order.
  std::vector<int> next(kWriters, 0);
  std::size_t at = 0;
  int lines = 0;
  while (at < received.size()) {
    const std::size_t end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(at, end - at);
    ASSERT_GE(line.size(), 2u);
    const int writer = line[1] - '0';
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << line.substr(0, 40);
    ASSERT_TRUE(line == line_of(writer, next[writer])) << "broken line: " << line.substr(0, 40);
    ++next[writer];
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, kWriters * kLinesEach);
}

}  // namespace
}  // namespace common
