// The six phase diagnostic members, written into the status writer's open object byte for byte.
#include "logger/phase_diagnostic.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace logger {
namespace {

TEST(PhaseDiagnosticMembers, WrittenInTheStatusWritersOrder) {
  std::array<std::string_view, kPhaseOperationCount> operations{};
  for (std::size_t i = 0; i < operations.size(); ++i) operations[i] = i % 2 ? "op" : "";
  std::array<std::string_view, kPhaseReasonCount> reasons{};
  reasons.fill("same");
  reasons[18] = "last";
  std::array<ReasonCount, kPhaseReasonCount> counts{};
  counts[0] = {1, 18446744073709551615ull, 7, true};

  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("scope").string("recorder");
  write_operation_names(w, operations);
  w.key("sampled_operations").u64(0);
  write_reason_names(w, reasons);
  write_reason_counts(w, counts);
  w.key("saturated").boolean(false);
  write_eligible_turns(w, 0);
  write_sampled_turns(w, 18446744073709551615ull);
  write_clock_calls(w, 42);
  w.end_object();
  ASSERT_TRUE(w.ok());

  std::string expected = R"({"scope":"recorder","operation_names":[)";
  for (std::size_t i = 0; i < operations.size(); ++i)
    expected += fmt::format("{}\"{}\"", i ? "," : "", operations[i]);
  expected += R"(],"sampled_operations":0,"reason_names":[)";
  for (std::size_t i = 0; i < reasons.size(); ++i)
    expected += fmt::format("{}\"{}\"", i ? "," : "", reasons[i]);
  expected += R"(],"reason_counts":[{"sampled_class_turns":"1","total_ns":"18446744073709551615",)"
              R"("max_ns":"7","saturated":true})";
  // Every entry is written, also when all its counters are zero.
  for (std::size_t i = 1; i < counts.size(); ++i)
    expected += R"(,{"sampled_class_turns":"0","total_ns":"0","max_ns":"0","saturated":false})";
  expected += R"(],"saturated":false,"eligible_turns":"0","sampled_turns":"18446744073709551615",)"
              R"("clock_calls":"42"})";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace logger

namespace logger {
namespace {

// One class's counters appended to an array being written: a comma only between elements.
TEST(PhaseDiagnosticMembers, ClassCountersAsArrayElements) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_array();
  write_class_counters(w, ClassTurnCounters{});
  write_class_counters(w, ClassTurnCounters{3, 18446744073709551615ull, 9, true});
  w.end_array();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"([{"sampled_class_turns":"0","total_ns":"0","max_ns":"0","saturated":false},)"
                 R"({"sampled_class_turns":"3","total_ns":"18446744073709551615","max_ns":"9",)"
                 R"("saturated":true}])");
}

}  // namespace
}  // namespace logger
