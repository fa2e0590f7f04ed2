// The checker first-events line: the document's exact bytes, escaping, the 16,384-byte bound
// (exactly full prints, one byte more prints the encoding-failed line) and the switch.
#include "rtc/checker_first_events.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace rtc {
namespace {

// The line written to a temporary file.
std::string first_events_line(std::string_view source, std::string_view run,
                              const CheckerFirstEvents& events) {
  FILE* file = ::tmpfile();
  write_first_events_line(::fileno(file), source, run, events);
  std::string text;
  ::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  ::fclose(file);
  return text;
}

TEST(RtcCheckerFirstEvents, EmptyRecordPrintsNulls) {
  EXPECT_EQ(first_events_line("src-1", "0123", CheckerFirstEvents{}),
            "RTC_CHECKER_FIRST_EVENTS {\"source_id\":\"src-1\",\"engine_run\":\"0123\","
            "\"checker_first_events\":{\"armed\":null,\"first_invalidation\":null,"
            "\"first_publication_expiry\":null,\"first_data_refusal\":null,"
            "\"first_stale_result\":null}}\n");
}

TEST(RtcCheckerFirstEvents, EventWithOnlyRequiredValuesWritesEveryKey) {
  CheckerFirstEvent event;
  event.reason = 21;
  event.source_revision = 3;
  event.settings_revision = 18446744073709551615ull;
  common::BoundedJsonBuffer buffer;
  ASSERT_TRUE(write_first_event(buffer, "first_data_refusal", &event, true));
  EXPECT_EQ(buffer.view(),
            "\"first_data_refusal\":{\"reason\":\"data_push_full\",\"owner_monotonic_ns\":null,"
            "\"owner_boottime_ns\":null,\"source_revision\":3,"
            "\"settings_revision\":18446744073709551615,\"registration_sequence\":null,"
            "\"invalidated_before\":false,\"publication_unavailable_before\":false,"
            "\"pending_observations\":0,\"observation_observed_ns\":null,"
            "\"latest_packet_sequence\":null,\"latest_stream_generation\":null,"
            "\"latest_sample_end\":null,\"packet_sequence\":null,\"packet_sample_position\":null,"
            "\"packet_stream_generation\":null,\"packet_ingress_ns\":null,\"reply_ordinal\":null,"
            "\"stamp_epoch\":null,\"stamp_ingress_ns\":null,\"authority\":null,\"remote\":null,"
            "\"gate\":null,\"input_credit\":null,\"worker_failure\":null,"
            "\"data_return_error\":null}");
  common::BoundedJsonBuffer absent;
  ASSERT_TRUE(write_first_event(absent, "first_stale_result", nullptr));
  EXPECT_EQ(absent.view(), ",\"first_stale_result\":null");
}

TEST(RtcCheckerFirstEvents, FullEventAndArmedPoint) {
  CheckerClient client;
  client.next_ordinal = 5;
  client.completed_ordinal = 3;
  client.last_data_ordinal = 4;
  client.pending_control = CheckerAbort{1};
  client.gap_pending = true;
  client.pending_gap.first_packet = 8;
  client.pending_gap.last_packet = 9;
  CheckerFirstEvent event;
  event.reason = 44;
  event.owner_monotonic_ns = 10;
  event.authority = 255;
  event.remote = CheckerRemote{1, 2, 3, 4, 5, 6, 7, 8, 9};
  event.gate = checker_gate(client);
  event.input_credit = CheckerInputCredit{1, 2, 3, 4, 5};
  event.worker_failure = 4;
  event.data_return_error = DataReturnError::Order;
  CheckerFirstEvents events;
  events.armed = CheckerArmedPoint{11, 12, 13, 14};
  events.first_invalidation = event;
  const std::string line = first_events_line("s", "r", events);
  EXPECT_NE(line.find("\"armed\":{\"owner_monotonic_ns\":11,\"owner_boottime_ns\":12,"
                      "\"packet_sequence\":13,\"stream_generation\":14}"),
            std::string::npos);
  EXPECT_NE(line.find("\"reason\":\"policy_applied\",\"owner_monotonic_ns\":10,"),
            std::string::npos);
  EXPECT_NE(line.find("\"authority\":255,\"remote\":{\"runtime\":1,\"registration_sequence\":2,"
                      "\"aggregate_revision\":3,\"settings_revision\":4,\"checker_epoch\":5,"
                      "\"headers\":6,\"header_limit\":7,\"stamps\":8,\"stamp_limit\":9},"
                      "\"gate\":{\"next_ordinal\":5,\"completed_ordinal\":3,"
                      "\"last_data_ordinal\":4,\"control_pending\":true,"
                      "\"control_inflight\":null,\"refused_ordinal\":null,\"recovering\":false,"
                      "\"ready\":true,\"gap_first_packet\":8,\"gap_last_packet\":9,"
                      "\"gap_inflight\":null},\"input_credit\":{\"head\":1,\"tail\":2,"
                      "\"capacity\":3,\"free\":4,\"requested\":5},"
                      "\"worker_failure\":\"retention_limit\",\"data_return_error\":\"order\"}"),
            std::string::npos);
}

TEST(RtcCheckerFirstEvents, SourceIdIsEscaped) {
  common::BoundedJsonBuffer buffer;
  ASSERT_TRUE(write_json_string(buffer, std::string_view("a\"b\\c\n\x01\x1f\t\xc3\xa9", 11)));
  EXPECT_EQ(buffer.view(), "\"a\\\"b\\\\c\\n\\u0001\\u001f\\t\xc3\xa9\"");
}

TEST(RtcCheckerFirstEvents, DocumentBound) {
  // The empty document around a source id of n bytes.
  const std::size_t frame =
      std::string(
          "{\"source_id\":\"\",\"engine_run\":\"r\",\"checker_first_events\":{"
          "\"armed\":null,\"first_invalidation\":null,\"first_publication_expiry\":null,"
          "\"first_data_refusal\":null,\"first_stale_result\":null}}")
          .size();
  const std::string exact(common::BoundedJsonBuffer::kCapacity - frame, 'x');
  const std::string line = first_events_line(exact, "r", CheckerFirstEvents{});
  EXPECT_EQ(line.size(),
            kCheckerFirstEventsPrefix.size() + common::BoundedJsonBuffer::kCapacity + 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(first_events_line(exact + "x", "r", CheckerFirstEvents{}),
            "RTC_CHECKER_FIRST_EVENTS_ENCODING_FAILED\n");
}

TEST(RtcCheckerFirstEvents, SwitchIsOnOnlyForExactlyOne) {
  const char* saved = ::getenv("TOLVANE_CHECKER_FIRST_EVENTS");
  const std::string kept = saved ? saved : "";
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}};
  for (const Case& c : cases) {
    ::setenv("TOLVANE_CHECKER_FIRST_EVENTS", c.value, 1);
    EXPECT_EQ(checker_first_events_enabled(), c.enabled) << c.value;
  }
  ::unsetenv("TOLVANE_CHECKER_FIRST_EVENTS");
  EXPECT_FALSE(checker_first_events_enabled());
  if (saved) ::setenv("TOLVANE_CHECKER_FIRST_EVENTS", kept.c_str(), 1);
}

}  // namespace
}  // namespace rtc
