// The recorder views of the state document: the two bounded pages "recorder_observations" (one
// row per recorded source: packet legs, PCM, writing and clock of this recorder and its paired
// recorder) and "recorder_pcm_details" (format, native meter and loudness analysis), and the
// display reference that names a source in them. A page never breaks its bounds: at most 8 rows
// with distinct references and at most 65,536 bytes of JSON; a row that fails its checks fails the
// page, and a failed page is published as the empty page with "truncated" set. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace status {

inline constexpr std::string_view kDisplayReferenceTag = "tolvane-recorder-display-v1";
inline constexpr std::size_t kMaxViewRows = 8;
inline constexpr std::size_t kMaxViewPageBytes = 65'536;
inline constexpr std::uint32_t kViewSchemaVersion = 1;

// SHA-256 over the tag, the process incarnation and the source identifier, each preceded by its
// byte length as a 64-bit big-endian integer, as 64 lower-case hex digits. Stable for one run;
// it hides the source identifier.
std::string display_reference(std::string_view process_incarnation, std::string_view source_id);

// 64 lower-case hex digits, not all zero.
bool is_view_reference(std::string_view text);

// One row of a page: its reference and its JSON value (members in ascending byte order).
struct ViewRow {
  std::string reference;
  nlohmann::json value;
};

// Checks one row's value; true when it breaks a rule of its page.
using RowCheck = std::function<bool(const nlohmann::json& row)>;

// "recorder_observations": rows checked, references unique, the first 8 kept; rows dropped from
// the end (truncated set) while the page fails its full check; nothing when the page still fails
// without rows.
std::optional<nlohmann::json> observations_page(std::vector<ViewRow> rows, bool already_truncated,
                                                const RowCheck& row_invalid);
// "recorder_pcm_details": rows checked, references unique, the first 8 kept; rows dropped from the
// end while the page passes 65,536 bytes; nothing when a check fails.
std::optional<nlohmann::json> pcm_details_page(std::vector<ViewRow> rows, bool already_truncated,
                                               const RowCheck& row_invalid);

// The rules of one row of each page: true when the row breaks one (exact members, words, ages
// of at most 18,446,744,073,709 ms, canonical counters, and the consistency rules between
// availability, currency, write evidence and the peer's report).
bool observation_row_invalid(const nlohmann::json& row);
bool pcm_details_row_invalid(const nlohmann::json& row);

// The pages published in place of a failed one: no rows, truncated.
nlohmann::json empty_observations_page();
nlohmann::json empty_pcm_details_page();

}  // namespace status
