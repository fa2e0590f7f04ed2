// The strict reader against a plain nlohmann parse of the same documents, and record reading.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/json.hpp"
#include "common/record.hpp"

namespace {

struct Member {
  std::string source_id;
  std::uint32_t channels = 0;
  std::uint64_t sequence = 0;
  bool enabled = false;
  std::vector<std::uint64_t> map;
};

std::string make_document(std::size_t members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) out += ",";
    out += R"({"source_id":"source-)" + std::to_string(i) +
           R"(","channels":8,"sequence":1234567890123,"enabled":true,"map":[0,1,2,3,4,5,6,7]})";
  }
  return out + "]";
}

}  // namespace

template <>
struct common::RecordSchema<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::make_tuple(
      common::field<&Member::source_id>("source_id"), common::field<&Member::channels>("channels"),
      common::field<&Member::sequence>("sequence"), common::field<&Member::enabled>("enabled"),
      common::field<&Member::map>("map"));
};

static void BM_NlohmannParse(benchmark::State& state) {
  const std::string doc = make_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(1)->Arg(64)->Arg(1024);

static void BM_StrictParseNode(benchmark::State& state) {
  const std::string doc = make_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json_node(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictParseNode)->Arg(1)->Arg(64)->Arg(1024)->Arg(16384);

static void BM_StrictParseValue(benchmark::State& state) {
  const std::string doc = make_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::parse_json_value(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictParseValue)->Arg(1)->Arg(64)->Arg(1024);

static void BM_StrictReadRecords(benchmark::State& state) {
  const std::string doc = make_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::read_json_text<std::vector<Member>>(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictReadRecords)->Arg(1)->Arg(64)->Arg(1024);

static void BM_WriteRecords(benchmark::State& state) {
  auto records = *common::read_json_text<std::vector<Member>>(
      make_document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(common::write_json_text(records));
}
BENCHMARK(BM_WriteRecords)->Arg(1)->Arg(64)->Arg(1024);
