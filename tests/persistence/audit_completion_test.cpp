// Audit completions polled without waiting, the one shared checkpoint decode reservation, and
// which checkpoints travel compressed (size and string edges, the halving rule, and the frame
// read back by the lz4 command-line tool).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "persistence/checkpoint.hpp"
#include "persistence/client.hpp"

namespace persistence::audit_completion_test {
namespace {

struct BatchReader {
  PersistenceClient client;
  ChannelReceiver<EventBatch> batches;
  BatchReader() {
    auto [tx, rx] = make_channel<EventBatch>(kMaxEventBatchesInFlight);
    client.batches = std::move(tx);
    client.health = std::make_shared<WorkerHealth>();
    batches = std::move(rx);
  }
};

TEST(AuditCompletionAnswer, PollingNeverWaitsAndTakesTheAnswerOnce) {
  BatchReader r;
  auto completion = submit_audit_events(r.client, {R"({"kind":"a"})", R"({"kind":"b"})"},
                                        std::string(R"({"sources":[]})"));
  ASSERT_TRUE(completion.has_value()) << completion.error();
  EXPECT_EQ(completion->expected_events, 2u);
  auto waiting = poll_completion(*completion);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());

  auto batch = r.batches.try_receive();
  ASSERT_TRUE(batch.has_value());
  auto settle = std::move(batch->settle);
  settle(std::vector<std::uint64_t>{5, 9});
  auto answered = poll_completion(*completion);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ(**answered, (AuditCommitted{2, 5, 9}));
  EXPECT_EQ(poll_completion(*completion).error(), "audit completion producer ended");
  batch.reset();
  EXPECT_EQ(r.client.health->event_batch_bytes.load(), 0u);
}

TEST(AuditCompletionAnswer, AnswersThatDoNotFitAndProducersThatEnd) {
  struct Case {
    const char* what;
    std::optional<CommitOutcome> outcome;  // none: the batch is dropped unanswered
    const char* refusal;
  };
  const Case cases[] = {
      {"worker failure", CommitOutcome(std::unexpected(std::string("disk full"))),
       "audit persistence worker failed"},
      {"repeated sequence", CommitOutcome(std::vector<std::uint64_t>{3, 3}),
       "audit committed sequence set differs"},
      {"falling sequence", CommitOutcome(std::vector<std::uint64_t>{4, 3}),
       "audit committed sequence set differs"},
      {"zero", CommitOutcome(std::vector<std::uint64_t>{0, 1}),
       "audit committed sequence set differs"},
      {"too many", CommitOutcome(std::vector<std::uint64_t>{1, 2, 3}),
       "audit committed sequence set differs"},
      {"dropped", std::nullopt, "audit completion producer ended"},
  };
  for (const Case& c : cases) {
    BatchReader r;
    auto completion = submit_audit_events(r.client, {R"({"kind":"a"})", R"({"kind":"b"})"},
                                          std::string(R"({"sources":[]})"));
    ASSERT_TRUE(completion.has_value()) << c.what;
    auto batch = r.batches.try_receive();
    ASSERT_TRUE(batch.has_value()) << c.what;
    if (c.outcome) {
      auto settle = std::move(batch->settle);
      settle(*c.outcome);
    } else {
      batch.reset();
    }
    auto polled = poll_completion(*completion);
    ASSERT_FALSE(polled.has_value()) << c.what;
    EXPECT_EQ(polled.error(), c.refusal) << c.what;
  }
}

TEST(AuditCompletionAnswer, AClientWithoutWorkerIsRefusedNotDereferenced) {
  PersistenceClient detached;
  auto refused = submit_audit_events(detached, {R"({"kind":"a"})"}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "persistence queue unavailable");
  AuditBatch audit;
  auto model = submit_audited_model_events(detached, {R"({"kind":"a"})"}, std::nullopt, audit);
  ASSERT_FALSE(model.has_value());
  EXPECT_FALSE(audit.completion_pending);
}

TEST(CheckpointDecodeReservation, OneSharedReservationAtATime) {
  auto health = std::make_shared<WorkerHealth>();
  auto first = reserve_checkpoint_decode(health);
  auto second = reserve_checkpoint_decode(health);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(health->event_batch_bytes.load(), kCheckpointDecodeBytes);
  first->reset();
  EXPECT_EQ(health->event_batch_bytes.load(), kCheckpointDecodeBytes) << "one holder is left";
  second->reset();
  EXPECT_EQ(health->event_batch_bytes.load(), 0u);

  // The budget edge: at 4,023,240 the reservation fits, one byte more does not.
  health->event_batch_bytes.store(4'023'241);
  auto refused = reserve_checkpoint_decode(health);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "checkpoint decode byte reservation unavailable");
  health->event_batch_bytes.store(4'023'240);
  auto fits = reserve_checkpoint_decode(health);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(health->event_batch_bytes.load(), kMaxEventBatchBytesInFlight);
  fits->reset();

  // Another thread holding the slot makes the reservation busy rather than waiting.
  std::promise<void> held, done;
  std::thread holder([&] {
    std::lock_guard lock(health->decode_slot_lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  auto busy = reserve_checkpoint_decode(health);
  done.set_value();
  holder.join();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "checkpoint decode reservation busy");
}

// A document whose compact text is exactly `size` bytes, one string of `fill`.
nlohmann::json padded_document(std::size_t size, char fill = 'p') {
  const std::string head = R"({"pad":")";
  return nlohmann::json{{"pad", std::string(size - head.size() - 2, fill)}};
}

// Text that LZ4 cannot shrink: random letters.
std::string random_letters(std::size_t n) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out(n, 'a');
  for (char& c : out) c = static_cast<char>(letter(generator));
  return out;
}

TEST(CheckpointCompressionChoice, SizeStringAndHalvingEdges) {
  struct Case {
    const char* what;
    nlohmann::json document;
    bool compressed;
  };
  nlohmann::json long_string = padded_document(600'000);
  long_string["k"] = std::string(4097, 'x');
  nlohmann::json string_at_bound = padded_document(600'000);
  string_at_bound.erase("pad");
  for (int i = 0; i < 200; ++i) string_at_bound["s" + std::to_string(i)] = std::string(4096, 'y');
  const Case cases[] = {
      {"one byte below 512 KiB", padded_document(524'287), false},
      {"strings of exactly 4096 bytes", string_at_bound, true},
      {"a string of 4097 bytes", long_string, false},
      {"4 MiB and one byte", padded_document(4'194'305), false},
      {"random letters do not halve",
       nlohmann::json{{"pad", random_letters(600'000)}}, false},
  };
  for (const Case& c : cases) {
    const std::string text = c.document.dump();
    auto chosen = compress_checkpoint(c.document, text);
    ASSERT_TRUE(chosen.has_value()) << c.what << ": " << chosen.error();
    EXPECT_EQ(chosen->has_value(), c.compressed) << c.what << " (" << text.size() << " bytes)";
    if (*chosen) {
      EXPECT_LE((*chosen)->size() * 2, text.size()) << c.what;
      auto expanded = expand_checkpoint(**chosen, text.size());
      ASSERT_TRUE(expanded.has_value()) << c.what;
      EXPECT_EQ(*expanded, c.document) << c.what;
    }
  }
  // The 512 KiB edge itself, with one long string cut below the bound into members.
  nlohmann::json exact;
  std::size_t members = 0;
  while (exact.dump().size() < 524'288 - 5000) {
    exact["m" + std::to_string(members++)] = std::string(4000, 'z');
  }
  std::string text = exact.dump();
  exact["last"] = std::string(524'288 - text.size() - 10, 'q');
  text = exact.dump();
  ASSERT_EQ(text.size(), 524'288u);
  auto at_edge = compress_checkpoint(exact, text);
  ASSERT_TRUE(at_edge.has_value());
  EXPECT_TRUE(at_edge->has_value()) << "512 KiB exactly is a candidate";
}

TEST(CheckpointCompressionChoice, TheLz4ToolReadsTheFrameBack) {
  nlohmann::json document;
  for (int i = 0; i < 300; ++i) document["member" + std::to_string(i)] = std::string(2000, 'a' + i % 26);
  const std::string text = document.dump();
  auto chosen = compress_checkpoint(document, text);
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  const auto path = std::filesystem::temp_directory_path() /
                    ("checkpoint-" + std::to_string(::getpid()) + ".lz4");
  {
    std::ofstream out(path, std::ios::binary);
    out.write((*chosen)->data(), static_cast<std::streamsize>((*chosen)->size()));
  }
  std::string expanded;
  const std::string command = "lz4 -d -c '" + path.string() + "' 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) expanded.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(expanded, text);
}

}  // namespace
}  // namespace persistence::audit_completion_test
