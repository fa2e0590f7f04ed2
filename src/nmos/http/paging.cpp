// Query API paging. A link is followed only when it stays in the very collection that was asked
// for, on the same origin, with a query made solely of the paging keys and the active filter.
#include "nmos/http/paging.hpp"

#include <charconv>
#include <set>

#include "http/api.hpp"

namespace nmos::http {

namespace {

constexpr std::string_view kPagingLimitInvalid = "invalid effective pagination limit";
constexpr std::string_view kPagingHeaderInvalid = "invalid pagination header";
constexpr std::string_view kPagingMissingPrev = "paginated response is missing its older-page link";
constexpr std::string_view kPagingLinkInvalid = "invalid pagination link";
constexpr std::string_view kPagingLeavesCollection =
    "pagination link leaves the selected Query API collection";
constexpr std::string_view kPagingUnsafeQuery = "unsafe pagination query";
constexpr std::string_view kPagingDroppedFilter =
    "pagination link dropped the active-sender filter";
constexpr std::string_view kPagingActiveKey = "subscription.active";

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c > 126) return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kWhite = " \t";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// An unsigned decimal 1..256, one leading "+" allowed.
bool paging_limit_ok(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value >= 1 &&
         value <= kMaxPagingLimit;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool has_prev_relation(std::string_view link_value) {
  bool first = true;
  while (true) {
    const std::size_t semi = link_value.find(';');
    const std::string_view part = trim_blanks(link_value.substr(0, semi));
    if (!first && part.starts_with("rel=")) {
      std::string_view rel = part.substr(4);
      while (!rel.empty() && rel.front() == '"') rel.remove_prefix(1);
      while (!rel.empty() && rel.back() == '"') rel.remove_suffix(1);
      while (!rel.empty()) {
        const std::size_t start = rel.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rel = rel.substr(start);
        const std::size_t end = rel.find_first_of(" \t");
        if (rel.substr(0, end) == "prev") return true;
        if (end == std::string_view::npos) break;
        rel = rel.substr(end);
      }
    }
    first = false;
    if (semi == std::string_view::npos) return false;
    link_value = link_value.substr(semi + 1);
  }
}

}  // namespace

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (media_type_is(key, name)) return &value;
  return nullptr;
}

bool media_type_is(std::string_view text, std::string_view expected) {
  if (text.size() != expected.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(text[i])) !=
        lower(static_cast<unsigned char>(expected[i])))
      return false;
  }
  return true;
}

NmosResult<std::optional<HttpUrl>> next_page_url(const HeaderList& headers, const HttpUrl& page,
                                                 const HttpUrl& collection) {
  const std::string* limit = find_header(headers, "x-paging-limit");
  if (limit == nullptr) return std::optional<HttpUrl>();
  if (!visible_ascii(*limit) || !paging_limit_ok(*limit)) return nmos_invalid(kPagingLimitInvalid);

  std::size_t link_bytes = 0;
  std::optional<std::string_view> target;
  for (const auto& [name, value] : headers) {
    if (!media_type_is(name, "link")) continue;
    if (!visible_ascii(value)) return nmos_invalid(kPagingHeaderInvalid);
    link_bytes += value.size();
    if (link_bytes > kMaxLinkHeaderBytes) return nmos_failure(NmosError::Kind::ResponseTooLarge);
  }
  for (const auto& [name, value] : headers) {
    if (!media_type_is(name, "link")) continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view link_value = rest.substr(0, comma);
      if (has_prev_relation(link_value)) {
        if (target) return nmos_invalid(kPagingLinkInvalid);
        target = trim_blanks(link_value.substr(0, link_value.find(';')));
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (!target) return nmos_invalid(kPagingMissingPrev);
  if (target->size() < 2 || target->front() != '<' || target->back() != '>')
    return nmos_invalid(kPagingLinkInvalid);
  auto resolved = resolve_reference(page, target->substr(1, target->size() - 2));
  if (!resolved) return nmos_invalid(kPagingLinkInvalid);
  auto link = check_http_url(*resolved);
  if (!link) return nmos_failure(link.error());
  if (link->origin() != collection.origin() ||
      without_trailing_slashes(link->path) != without_trailing_slashes(collection.path))
    return nmos_invalid(kPagingLeavesCollection);

  std::set<std::string> seen;
  bool active = false;
  for (const auto& [key, value] : ::http::parse_form_pairs(link->query.value_or(""))) {
    if (!seen.insert(key).second) return nmos_invalid(kPagingUnsafeQuery);
    if (key == "paging.since" || key == "paging.until" || key == "paging.order") continue;
    if (key == "paging.limit") {
      if (!paging_limit_ok(value)) return nmos_invalid(kPagingUnsafeQuery);
    } else if (key == kPagingActiveKey) {
      if (value != "true") return nmos_invalid(kPagingUnsafeQuery);
      active = true;
    } else {
      return nmos_invalid(kPagingUnsafeQuery);
    }
  }
  bool page_active = false;
  for (const auto& [key, value] : ::http::parse_form_pairs(page.query.value_or("")))
    page_active = page_active || key == kPagingActiveKey;
  if (page_active && !active) return nmos_invalid(kPagingDroppedFilter);
  return std::optional<HttpUrl>(std::move(*link));
}

}  // namespace nmos::http
