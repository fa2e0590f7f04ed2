#include "model/first_failure.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace model {
namespace {

// What body writes to standard error, caught in a file.
template <class Body>
std::string captured_stderr(Body body) {
  test_support::TempDir dir;
  const std::string path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FirstFailure, SwitchMustBeExactlyOne) {
  std::atomic<std::uint64_t> counter{0};
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", "1 ", " 1", "11", ""}) {
    FirstFailureLog log = new_first_failure_log(value, counter);
    EXPECT_FALSE(log.enabled) << (value ? value : "unset");
    const std::string out = captured_stderr([&] {
      write_pcm_read_error(log, PcmReadLayer::Pcm, PcmReadStage::PageRead,
                           common::other_io_error("PCM read deadline expired"));
    });
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(counter.load(), 0u);
  FirstFailureLog first = new_first_failure_log("1", counter);
  FirstFailureLog second = new_first_failure_log("1", counter);
  EXPECT_TRUE(first.enabled && second.enabled);
  EXPECT_EQ(first.ordinal, 0u);
  EXPECT_EQ(second.ordinal, 1u);

  std::atomic<std::uint64_t> full{~0ull};
  EXPECT_FALSE(new_first_failure_log("1", full).enabled);
  EXPECT_EQ(full.load(), ~0ull);
}

TEST(FirstFailure, FromTheEnvironment) {
  ::setenv("TOLVANE_EXPORT_FIRST_FAILURES", "1", 1);
  FirstFailureLog a = new_first_failure_log();
  FirstFailureLog b = new_first_failure_log();
  ::setenv("TOLVANE_EXPORT_FIRST_FAILURES", "yes", 1);
  FirstFailureLog off = new_first_failure_log();
  ::unsetenv("TOLVANE_EXPORT_FIRST_FAILURES");
  EXPECT_TRUE(a.enabled && b.enabled);
  EXPECT_EQ(b.ordinal, a.ordinal + 1);
  EXPECT_FALSE(off.enabled);
}

TEST(FirstFailure, OneLinePerLayer) {
  std::atomic<std::uint64_t> counter{41};
  FirstFailureLog log = new_first_failure_log("1", counter);
  const std::string out = captured_stderr([&] {
    write_pcm_read_error(log, PcmReadLayer::Pcm, PcmReadStage::PageRead,
                         common::other_io_error("PCM read deadline expired"));
    write_pcm_read_error(log, PcmReadLayer::Pcm, PcmReadStage::WorkerRead,
                         common::invalid_data_error("PCM reader already failed"));
    write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::PostReadGuard,
                         common::IoError::from_errno(ENOENT));
    write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::Terminal,
                         common::other_io_error("long PCM output credit"));
  });
  EXPECT_EQ(out,
            "EXPORT_FIRST_FAILURE {\"schema\":1,\"ordinal\":41,\"layer\":\"pcm\",\"stage\":"
            "\"page_read\",\"error_kind\":\"other\",\"reason\":\"pcm_read_deadline\"}\n"
            "EXPORT_FIRST_FAILURE {\"schema\":1,\"ordinal\":41,\"layer\":\"long\",\"stage\":"
            "\"post_read_guard\",\"error_kind\":\"not_found\",\"reason\":\"unknown\"}\n");
}

TEST(FirstFailure, ConcurrentFailuresWriteOneLine) {
  std::atomic<std::uint64_t> counter{0};
  FirstFailureLog log = new_first_failure_log("1", counter);
  const std::string out = captured_stderr([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&log] {
        for (int j = 0; j < 100; ++j)
          write_pcm_read_error(log, PcmReadLayer::Long, PcmReadStage::Advance,
                               common::would_block_error("long PCM shared queue busy"));
      });
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(out,
            "EXPORT_FIRST_FAILURE {\"schema\":1,\"ordinal\":0,\"layer\":\"long\",\"stage\":"
            "\"advance\",\"error_kind\":\"would_block\",\"reason\":\"long_queue_busy\"}\n");
}

TEST(FirstFailure, Classification) {
  EXPECT_EQ(pcm_read_error_reason("PCM read deadline expired "), "unknown");
  EXPECT_EQ(pcm_read_error_reason("pcm read deadline expired"), "unknown");
  EXPECT_EQ(pcm_read_error_reason("PCM post-read authority or EOF verification rejected"),
            "post_read_guard_rejected");
  EXPECT_EQ(pcm_read_error_reason("previous PCM command or bytes remain owned"),
            "inner_credit_owned");
  using enum common::IoErrorKind;
  const std::pair<common::IoErrorKind, std::string_view> kinds[] = {
      {NotFound, "not_found"},       {PermissionDenied, "permission_denied"},
      {WouldBlock, "would_block"},   {InvalidInput, "invalid_input"},
      {InvalidData, "invalid_data"}, {TimedOut, "timed_out"},
      {Interrupted, "interrupted"},  {UnexpectedEof, "unexpected_eof"},
      {StorageFull, "other"},        {Uncategorized, "other"}};
  for (const auto& [kind, word] : kinds) EXPECT_EQ(pcm_read_error_kind(kind), word);
  EXPECT_EQ(pcm_read_stage_name(PcmReadStage::WaitAlias), "wait_alias");
  EXPECT_EQ(pcm_read_stage_name(PcmReadStage::PostReadGuard), "post_read_guard");
}

TEST(FirstFailure, PassThroughSteps) {
  std::atomic<std::uint64_t> counter{0};
  FirstFailureLog log = new_first_failure_log("1", counter);
  std::string out = captured_stderr([&] {
    EXPECT_EQ(*log_header_alias_failure(common::IoResult<int>(7), log), 7);
    auto failed = log_payload_alias_failure(
        common::IoResult<int>(common::io_failure(common::invalid_input_error("x"))), log);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "x");
    (void)log_final_alias_failure(
        common::IoResult<void>(common::io_failure(common::invalid_input_error("y"))), log);
  });
  EXPECT_EQ(out,
            "EXPORT_FIRST_FAILURE {\"schema\":1,\"ordinal\":0,\"layer\":\"long\",\"stage\":"
            "\"payload_alias\",\"error_kind\":\"invalid_input\",\"reason\":\"unknown\"}\n");
}

}  // namespace
}  // namespace model
