// The software status document: the JSON form of an update check snapshot, published in the
// node's status and in the control-only state answer. Members, nested ones included, come in
// ascending byte order of their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/updates.hpp"

namespace server {

// The document as a JSON object value; cannot fail.
nlohmann::json write_software_status(const SoftwareStatus& status);

// The current software status of the process's check state, as its document.
nlohmann::json software_status_document(UpdateCheckState& state);

// What parse_decimal_field gives for any failure; above every minute and second, so a range
// check refuses it as it refuses a real out-of-range value.
inline constexpr std::uint32_t kDecimalFieldFailure = 4'294'967'295;

// The unsigned decimal in text[first, end): one leading "+" allowed, then only digits, at most
// 4,294,967,295. An empty field, a lone sign, a "-", any other character or an overflow give
// kDecimalFieldFailure, and so does a range outside the text or one whose ends split a UTF-8
// character.
std::uint32_t parse_decimal_field(std::string_view text, std::size_t first, std::size_t end);

}  // namespace server
