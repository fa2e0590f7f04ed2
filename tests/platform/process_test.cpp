// The stat line parse (command names with blanks and parentheses, ended processes, short lines)
// and a read of this process.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace {

using platform::ProcessReadError;

std::string stat_line(std::string_view name, std::string_view state) {
  // Fields 1..24: pid (name) state ppid ... utime(14)=7 stime(15)=3 ... starttime(22)=900
  // vsize(23) rss(24)=55, then more fields.
  return "42 (" + std::string(name) + ") " + std::string(state) +
         " 1 42 42 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 900 12345678 55 18446744073709551615 1 "
         "1 0 0 0 0 0 0 0\n";
}

TEST(PlatformProcess, ParsesTheStatLine) {
  for (std::string_view name : {"tolvane-monito", "a b", "x) (y", ")"}) {
    auto usage = platform::parse_process_stat(stat_line(name, "S"));
    ASSERT_TRUE(usage) << name;
    EXPECT_EQ(usage->user_ticks, 7u);
    EXPECT_EQ(usage->system_ticks, 3u);
    EXPECT_EQ(usage->start_ticks, 900u);
    EXPECT_EQ(usage->resident_pages, 55u);
    EXPECT_FALSE(usage->ended);
  }
  EXPECT_TRUE(platform::parse_process_stat(stat_line("z", "Z"))->ended);
  EXPECT_TRUE(platform::parse_process_stat(stat_line("z", "X"))->ended);
}

TEST(PlatformProcess, RefusesMalformedLines) {
  const std::string full = stat_line("n", "S");
  for (std::string text :
       {std::string(""), std::string("42 n S 1"), full.substr(0, 60),
        stat_line("n", "S").replace(full.find(" 7 3 "), 5, " x 3 "), stat_line("n", "RS")}) {
    auto usage = platform::parse_process_stat(text);
    ASSERT_FALSE(usage) << text;
    EXPECT_EQ(usage.error(), ProcessReadError::InvalidData) << text;
  }
}

TEST(PlatformProcess, ReadsThisProcess) {
  auto usage = platform::read_process_usage(::getpid());
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->start_ticks, 0u);
  EXPECT_GT(usage->resident_pages, 0u);
  EXPECT_FALSE(usage->ended);
  EXPECT_GT(platform::clock_ticks_per_second(), 0u);
  EXPECT_GT(platform::page_size_bytes(), 0u);
  // The largest process ID the kernel hands out is far below this one.
  EXPECT_EQ(platform::read_process_usage(2'000'000'000).error(), ProcessReadError::NotFound);
  EXPECT_EQ(platform::read_process_usage(0).error(), ProcessReadError::InvalidData);
}

}  // namespace
