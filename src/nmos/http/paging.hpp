// Paging of the Query API: the next older page named by a senders page's "x-paging-limit" and
// Link headers, refusing any link that could lead the client out of the collection it reads or
// drop its filter. Also the response header list the fetch hands back. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nmos/error.hpp"
#include "nmos/http/url.hpp"

namespace nmos::http {

inline constexpr std::size_t kMaxLinkHeaderBytes = 16384;
inline constexpr unsigned kMaxPagingLimit = 256;

// Response header fields in the order received; names as sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a field (names compared without ASCII case), or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// Equal length and equal bytes, ASCII letters compared without case.
bool media_type_is(std::string_view text, std::string_view expected);

// Nothing when the answer is not paged, the older page's URL, or the refusal.
NmosResult<std::optional<HttpUrl>> next_page_url(const HeaderList& headers, const HttpUrl& page,
                                                 const HttpUrl& collection);

}  // namespace nmos::http
