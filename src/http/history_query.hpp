// The query record of the history routes (the event history, its spreadsheet form and the
// recording loss ledger): a cursor "after" and a page size "limit", both optional unsigned
// decimals. Keys other than these two are ignored; a repeated key is refused. Each route applies
// its own defaults to an absent key.
#pragma once

#include <cstdint>
#include <optional>

#include "common/record.hpp"

namespace http {

struct HistoryPageQuery {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;
};

}  // namespace http

template <>
struct common::RecordSchema<http::HistoryPageQuery> {
  using Q = http::HistoryPageQuery;
  static constexpr std::string_view name = "HistoryPageQuery";
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&Q::after>("after", common::Presence::Defaulted),
                      common::field<&Q::limit>("limit", common::Presence::Defaulted));
};
