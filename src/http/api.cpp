// Requests, responses, readers, event framing and the route table engine of the operator HTTP
// layer. Route lookups read only the immutable compiled table: any number of requests run them at
// once without locks.
#include "http/api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "common/counters.hpp"

namespace http {

namespace {

constexpr std::string_view kNotJsonMessage =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kMalformedJsonPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kJsonMismatchPrefix =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

constexpr common::DecimalParseError kEmptyDecimal = common::DecimalParseError::Empty;
constexpr common::DecimalParseError kBadDigit = common::DecimalParseError::InvalidDigit;
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kNotBoolean = "provided string was not `true` or `false`";
constexpr std::string_view kNotFloat = "invalid float literal";

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string decode_form_part(std::string_view text) {
  std::string plus_free(text);
  std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
  return percent_decode(plus_free);
}

// Splits a pattern or a path into its "/"-separated segments after the leading "/".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests and responses

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
    case Method::Options:
      return "OPTIONS";
    case Method::Other:
      break;
  }
  return "";
}

Method method_from_name(std::string_view name) {
  for (Method m : {Method::Get, Method::Head, Method::Post, Method::Put, Method::Patch,
                   Method::Delete, Method::Options}) {
    if (method_name(m) == name) return m;
  }
  return Method::Other;
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return iequals(a, b);
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return iequals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->first = std::string(name);
  it->second = std::move(value);
  auto index = static_cast<std::size_t>(it - entries_.begin());
  std::size_t write = index + 1;
  for (std::size_t read = index + 1; read < entries_.size(); ++read) {
    if (iequals(entries_[read].first, name)) continue;
    if (write != read) entries_[write] = std::move(entries_[read]);
    ++write;
  }
  entries_.resize(write);
}

void Headers::erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

const std::string* Headers::first(std::string_view name) const {
  for (const Entry& e : entries_)
    if (iequals(e.first, name)) return &e.second;
  return nullptr;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); }));
}

std::string_view Request::capture(std::string_view name) const {
  for (const auto& [key, value] : captures)
    if (key == name) return value;
  return {};
}

std::string_view Response::body_view() const {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  const SharedBody& shared = std::get<SharedBody>(body);
  return shared ? std::string_view(*shared) : std::string_view();
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response json_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(kJsonContentType));
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, SharedBody body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(kJsonContentType));
  r.body = std::move(body);
  return r;
}

Response error_response(unsigned status, std::string_view message) {
  return from_json_response(common::json_error_response(status, message));
}

Response from_json_response(common::JsonResponse response) {
  return json_response(response.status, std::move(response.body));
}

// ---------------------------------------------------------------------------------------
// Readers

bool is_json_content_type(const Headers& headers) {
  const std::string* value = headers.first("content-type");
  if (value == nullptr) return false;
  std::string_view essence(*value);
  essence = trim_blanks(essence.substr(0, essence.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response not_json_refusal() {
  return error_response(kStatusNotJson, kNotJsonMessage);
}

Response malformed_json_refusal(std::string_view reason) {
  return error_response(kStatusMalformedJson,
                        std::string(kMalformedJsonPrefix) + std::string(reason));
}

Response json_mismatch_refusal(std::string_view reason) {
  return error_response(kStatusJsonMismatch,
                        std::string(kJsonMismatchPrefix) + std::string(reason));
}

Response query_refusal(std::string_view reason) {
  return error_response(kStatusBadQuery, std::string(kQueryPrefix) + std::string(reason));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_part(key), decode_form_part(value));
  }
  return pairs;
}

namespace detail {

std::expected<common::JsonNode, std::string> query_value_node(std::string_view text,
                                                              QueryValueForm form,
                                                              std::int64_t min_value,
                                                              std::uint64_t max_value) {
  common::JsonNode node;
  switch (form) {
    case QueryValueForm::Text:
      node.kind = common::JsonKind::String;
      node.text = std::string(text);
      return node;
    case QueryValueForm::Boolean:
      if (text == "true" || text == "false") {
        node.kind = common::JsonKind::Bool;
        node.boolean = text == "true";
        return node;
      }
      return std::unexpected(std::string(kNotBoolean));
    case QueryValueForm::Float: {
      std::string_view digits = text;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      double value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          !std::isfinite(value))
        return std::unexpected(std::string(kNotFloat));
      node.kind = common::JsonKind::Float;
      node.float_value = value;
      node.text = std::string(text);
      return node;
    }
    case QueryValueForm::Unsigned:
    case QueryValueForm::Signed: {
      if (text.empty())
        return std::unexpected(std::string(common::decimal_parse_message(kEmptyDecimal)));
      bool negative = false;
      std::string_view digits = text;
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty() || (negative && form == QueryValueForm::Unsigned))
          return std::unexpected(std::string(common::decimal_parse_message(kBadDigit)));
      }
      // The ordinary parse of the target width: a negative value may reach the signed minimum.
      const std::uint64_t limit =
          negative ? static_cast<std::uint64_t>(-(min_value + 1)) + 1 : max_value;
      auto scanned = common::scan_decimal_digits(digits, limit);
      if (!scanned) {
        if (scanned.error() == common::DecimalParseError::TooLarge && negative)
          return std::unexpected(std::string(kTooSmall));
        return std::unexpected(std::string(common::decimal_parse_message(scanned.error())));
      }
      const std::uint64_t magnitude = *scanned;
      if (!negative) {
        node.kind = common::JsonKind::Unsigned;
        node.unsigned_value = magnitude;
        return node;
      }
      if (magnitude == 0) {
        node.kind = common::JsonKind::Unsigned;
        return node;
      }
      node.kind = common::JsonKind::Signed;
      node.signed_value = static_cast<std::int64_t>(0 - magnitude);
      return node;
    }
  }
  return std::unexpected(std::string(common::decimal_parse_message(kBadDigit)));
}

common::JsonNode query_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  common::JsonNode object;
  object.kind = common::JsonKind::Object;
  for (const auto& [key, value] : pairs) {
    common::JsonNode item;
    item.kind = common::JsonKind::String;
    item.text = value;
    object.keys.push_back(key);
    object.key_ends.push_back(common::kNoOffset);
    object.items.push_back(std::move(item));
  }
  return object;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Server-sent events

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out.append("event: ").append(name).push_back('\n');
  }
  while (true) {
    auto end = data.find_first_of("\r\n");
    out.append("data: ").append(data.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    std::size_t skip =
        (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out.push_back('\n');
  return out;
}

std::string sse_comment(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out.append(": ").append(text).append("\n\n");
  return out;
}

// ---------------------------------------------------------------------------------------
// Route tables

Response not_found_response() {
  return empty_response(404);
}

Response method_not_allowed_response(std::string_view allow) {
  Response r = empty_response(405);
  r.headers.add("allow", std::string(allow));
  return r;
}

std::expected<Router, std::string> Router::build(std::vector<Route> routes, RouterLayers layers) {
  Router router;
  router.layers_ = std::move(layers);
  router.routes_ = std::move(routes);
  for (std::size_t i = 0; i < router.routes_.size(); ++i) {
    const Route& route = router.routes_[i];
    if (route.pattern.empty() || route.pattern.front() != '/')
      return std::unexpected("route pattern must begin with /: " + route.pattern);
    if (route.method == Method::Other || route.method == Method::Head)
      return std::unexpected("route method must be GET, POST, PUT, PATCH, DELETE or OPTIONS: " +
                             route.pattern);
    if (!route.handler) return std::unexpected("route without a handler: " + route.pattern);
    auto path_it = std::find_if(router.paths_.begin(), router.paths_.end(),
                                [&](const Path& p) { return p.pattern == route.pattern; });
    if (path_it == router.paths_.end()) {
      Path path;
      path.pattern = route.pattern;
      auto parts = split_segments(route.pattern);
      for (std::size_t s = 0; s < parts.size(); ++s) {
        std::string_view part = parts[s];
        Segment segment{Segment::Literal, std::string(part)};
        if (part.find('{') != std::string_view::npos || part.find('}') != std::string_view::npos) {
          if (part.size() < 3 || part.front() != '{' || part.back() != '}')
            return std::unexpected("capture must be a whole segment: " + route.pattern);
          std::string_view name = part.substr(1, part.size() - 2);
          segment.kind = Segment::Capture;
          if (name.front() == '*') {
            if (s + 1 != parts.size())
              return std::unexpected("rest capture must be the last segment: " + route.pattern);
            segment.kind = Segment::Rest;
            name.remove_prefix(1);
          }
          if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
            return std::unexpected("bad capture name: " + route.pattern);
          segment.text = std::string(name);
          path.has_capture = true;
        }
        path.segments.push_back(std::move(segment));
      }
      router.paths_.push_back(std::move(path));
      path_it = router.paths_.end() - 1;
    }
    for (std::size_t other : path_it->routes) {
      if (router.routes_[other].method == route.method)
        return std::unexpected("route bound twice: " + std::string(method_name(route.method)) +
                               " " + route.pattern);
    }
    path_it->routes.push_back(i);
  }
  for (Path& path : router.paths_) {
    std::string allow;
    for (std::size_t index : path.routes) {
      Method m = router.routes_[index].method;
      if (!allow.empty()) allow.push_back(',');
      allow.append(method_name(m));
      if (m == Method::Get) allow.append(",HEAD");
    }
    path.allow = std::move(allow);
  }
  for (std::size_t i = 0; i < router.paths_.size(); ++i) {
    if (!router.paths_[i].has_capture) router.literal_paths_.emplace(router.paths_[i].pattern, i);
  }
  if (router.layers_.fallback) {
    Route fallback;
    fallback.method = Method::Other;
    fallback.pattern = "/{*path}";
    fallback.handler = router.layers_.fallback;
    router.fallback_ = std::move(fallback);
  }
  return router;
}

std::optional<std::size_t> Router::match(
    std::string_view path, std::vector<std::pair<std::string, std::string>>* captures) const {
  // Literal patterns first: an exact literal match outranks every capture.
  if (auto it = literal_paths_.find(std::string(path)); it != literal_paths_.end()) {
    if (captures != nullptr) captures->clear();
    return it->second;
  }
  auto parts = split_segments(path);
  if (parts.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  // Rank of a match: per segment 0 literal, 1 capture, 2 rest; compared left to right.
  std::vector<std::uint8_t> best_rank;
  std::vector<std::uint8_t> rank;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Path& candidate = paths_[i];
    if (!candidate.has_capture) continue;
    rank.clear();
    bool ok = true;
    std::size_t s = 0;
    for (; s < candidate.segments.size(); ++s) {
      const Segment& seg = candidate.segments[s];
      if (seg.kind == Segment::Rest) {
        // The non-empty rest of the path, slashes included.
        if (s >= parts.size()) {
          ok = false;
          break;
        }
        bool empty_rest = s + 1 == parts.size() && parts[s].empty();
        if (empty_rest) ok = false;
        rank.push_back(2);
        s = parts.size();
        break;
      }
      if (s >= parts.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::Literal) {
        if (parts[s] != seg.text) {
          ok = false;
          break;
        }
        rank.push_back(0);
      } else {
        if (parts[s].empty()) {
          ok = false;
          break;
        }
        rank.push_back(1);
      }
    }
    if (!ok || s != parts.size()) continue;
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  if (best && captures != nullptr) {
    const Path& chosen = paths_[*best];
    captures->clear();
    for (std::size_t s = 0; s < chosen.segments.size(); ++s) {
      const Segment& seg = chosen.segments[s];
      if (seg.kind == Segment::Capture) {
        captures->emplace_back(seg.text, percent_decode(parts[s]));
      } else if (seg.kind == Segment::Rest) {
        // The rest begins at segment s of the path: skip the leading "/" and s segments.
        std::size_t offset = 1;
        for (std::size_t k = 0; k < s; ++k) offset += parts[k].size() + 1;
        captures->emplace_back(seg.text, percent_decode(path.substr(offset)));
      }
    }
  }
  return best;
}

RouteLookup Router::find(Method method, std::string_view path) const {
  RouteLookup lookup;
  auto index = match(path, &lookup.captures);
  if (!index) {
    lookup.captures.clear();
    if (fallback_) {
      lookup.path_found = true;
      lookup.route = &*fallback_;
    }
    return lookup;
  }
  lookup.path_found = true;
  const Path& p = paths_[*index];
  Method wanted = method == Method::Head ? Method::Get : method;
  for (std::size_t r : p.routes) {
    if (routes_[r].method == wanted && method != Method::Other) {
      lookup.route = &routes_[r];
      return lookup;
    }
  }
  lookup.allow = p.allow;
  lookup.captures.clear();
  return lookup;
}

std::size_t Router::body_limit(const Route& route) const {
  if (route.body_limit == 0) return layers_.body_limit;
  return std::min(route.body_limit, layers_.body_limit);
}

}  // namespace http
