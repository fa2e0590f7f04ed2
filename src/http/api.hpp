// The operator HTTP layer's own values: requests and responses, the strict readers of query strings
// and JSON bodies with their one status table, server-sent event framing, and the route table
// engine (exact patterns with captures, methods, body limits, access marks, router-wide layers).
// Beast and Asio stay out of this header: the server lives in http/server.cpp, coroutine handlers
// and streams in http/api_async.hpp. A built Router is immutable and shared by every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"

namespace http {

// ---------------------------------------------------------------------------------------
// Requests and responses

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options, Other };

// "GET", "HEAD" ...; "" for Other.
std::string_view method_name(Method method);
// Exact and case-sensitive, as HTTP compares methods; anything unlisted is Other.
Method method_from_name(std::string_view name);

// Header fields in the order received or set, repeated names kept. Names compare without regard
// to ASCII case; values are bytes. Linear lookups: a request carries few fields.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every value of the name with this one, keeping the position of the first.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  // The first value of the name, or nullptr.
  const std::string* first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// An immutable byte buffer written once and shared by every response that sends it.
using SharedBody = std::shared_ptr<const std::string>;

struct Request {
  Method method = Method::Get;
  std::string method_text;           // as received
  std::string target;                // as received
  std::string path;                  // the target's path, still percent-encoded ("/" when empty)
  std::optional<std::string> query;  // the text after the first "?", absent without one
  Headers headers;
  std::string body;
  unsigned version = 11;  // 10 or 11
  // Captured path parts, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> captures;

  // The captured text of "{name}" or "{*name}"; empty when the pattern has no such capture.
  std::string_view capture(std::string_view name) const;
};

class ResponseStream;  // a body produced over time; see http/api_async.hpp

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, SharedBody> body;
  // When set, the head is sent first and the body is this stream's chunks; `body` is ignored.
  std::shared_ptr<ResponseStream> stream;

  std::string_view body_view() const;
};

inline constexpr std::string_view kJsonContentType = "application/json";

// A response without a body.
Response empty_response(unsigned status);
// A JSON body with content type application/json.
Response json_response(unsigned status, std::string body);
Response json_response(unsigned status, SharedBody body);
// {"error": message} with the given status.
Response error_response(unsigned status, std::string_view message);
Response from_json_response(common::JsonResponse response);

// ---------------------------------------------------------------------------------------
// Readers of request parts. One status table for every route: a body that is not JSON by its
// content type is 415, malformed JSON 400, JSON that does not fit the record 422, a query string
// that does not fit its record 400. The refusals are JSON error bodies.

inline constexpr unsigned kStatusNotJson = 415;
inline constexpr unsigned kStatusMalformedJson = 400;
inline constexpr unsigned kStatusJsonMismatch = 422;
inline constexpr unsigned kStatusBadQuery = 400;

// True for "application/json" and "application/<anything>+json", parameters allowed, type and
// subtype in any ASCII case.
bool is_json_content_type(const Headers& headers);
Response not_json_refusal();
Response malformed_json_refusal(std::string_view reason);
Response json_mismatch_refusal(std::string_view reason);
Response query_refusal(std::string_view reason);

// The request body read as the record T (strict: unknown, repeated and missing members refused).
template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
  if (!is_json_content_type(request.headers)) return std::unexpected(not_json_refusal());
  auto node = common::parse_json_node(request.body);
  if (!node) return std::unexpected(malformed_json_refusal(node.error()));
  auto value = common::read_json_node<T>(*node);
  if (!value)
    return std::unexpected(
        json_mismatch_refusal(common::json_text_error(request.body, value.error())));
  return std::move(*value);
}

// application/x-www-form-urlencoded pairs in order: "&"-separated, empty pieces skipped, split at
// the first "=", "+" read as a blank, percent escapes decoded (a malformed escape stays as it is).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

namespace detail {

// How a query value reaches a member: integer, boolean and floating members get the value the
// text spells, every other member the text itself as a JSON string.
enum class QueryValueForm : std::uint8_t { Text, Unsigned, Signed, Boolean, Float };

template <class M>
struct unwrap_optional {
  using type = M;
};
template <class M>
struct unwrap_optional<std::optional<M>> {
  using type = M;
};

template <class F>
constexpr QueryValueForm query_value_form() {
  using M = typename F::member;
  using V = typename unwrap_optional<M>::type;
  if constexpr (!std::is_same_v<typename F::codec, common::JsonCodec<M>>) {
    return QueryValueForm::Text;
  } else if constexpr (std::is_same_v<V, bool>) {
    return QueryValueForm::Boolean;
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    return QueryValueForm::Unsigned;
  } else if constexpr (std::is_integral_v<V>) {
    return QueryValueForm::Signed;
  } else if constexpr (std::is_floating_point_v<V>) {
    return QueryValueForm::Float;
  } else {
    return QueryValueForm::Text;
  }
}

template <class F>
constexpr std::pair<std::int64_t, std::uint64_t> query_value_bounds() {
  using V = typename unwrap_optional<typename F::member>::type;
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    return {static_cast<std::int64_t>(std::numeric_limits<V>::min()),
            static_cast<std::uint64_t>(std::numeric_limits<V>::max())};
  } else {
    return {0, 0};
  }
}

// The value node a member's codec reads, or the text parser's message ("cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target
// type", "number too small to fit in target type", ...).
std::expected<common::JsonNode, std::string> query_value_node(std::string_view text,
                                                              QueryValueForm form,
                                                              std::int64_t min_value,
                                                              std::uint64_t max_value);

// The pairs as a JSON object of string members, in order, repeated keys kept.
common::JsonNode query_object(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace detail

// Reads the record T from a query string: keys matched exactly, a repeated key refused, unknown
// keys refused unless the record is tolerant, missing required keys refused; the messages are
// those of the record reader, and an integer value is parsed the way the number parser does.
template <common::HasRecordSchema T>
std::expected<T, std::string> read_query_text(std::string_view text) {
  using S = common::RecordSchema<T>;
  constexpr auto& fields = S::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto keys = common::detail::field_keys(fields);

  common::JsonNode object = detail::query_object(parse_form_pairs(text));
  T out{};
  std::vector<bool> seen(count, false);
  for (std::size_t m = 0; m < object.keys.size(); ++m) {
    std::size_t index = count;
    for (std::size_t k = 0; k < count; ++k) {
      if (keys[k] == object.keys[m]) {
        index = k;
        break;
      }
    }
    if (index == count) {
      if constexpr (common::detail::schema_tolerant<S>())
        continue;
      else
        return std::unexpected(common::detail::unknown_field(object, m, keys).error().message);
    }
    if (seen[index])
      return std::unexpected(common::detail::duplicate_field(object, m).error().message);
    seen[index] = true;
    std::optional<std::string> failure;
    common::detail::visit_field(fields, index, [&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      constexpr auto bounds = detail::query_value_bounds<F>();
      auto node = detail::query_value_node(object.items[m].text, detail::query_value_form<F>(),
                                           bounds.first, bounds.second);
      if (!node) {
        failure = std::move(node.error());
        return;
      }
      auto r = common::detail::read_member(f, *node, out);
      if (!r) failure = std::move(r.error().message);
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  std::optional<std::string> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!missing && !seen[I] &&
                    (std::get<I>(fields).presence == common::Presence::Required ||
                     std::get<I>(fields).presence == common::Presence::Nullable)
                ? (missing = common::detail::missing_field(object, std::get<I>(fields).key)
                                 .error()
                                 .message,
                   true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<count>{});
  if (missing) return std::unexpected(std::move(*missing));
  if constexpr (requires { S::check(out); }) {
    if (auto problem = S::check(out)) return std::unexpected(std::move(*problem));
  }
  return out;
}

// The request's query string read as T; a refusal is 400 "Failed to deserialize query string: "
// followed by the reader's message. No query string reads as an empty one.
template <common::HasRecordSchema T>
std::expected<T, Response> read_query(const Request& request) {
  auto value = read_query_text<T>(request.query ? std::string_view(*request.query) : "");
  if (!value) return std::unexpected(query_refusal(value.error()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------
// Server-sent events framing

// "event: NAME\n", one "data: LINE\n" per line of data (lines split at CR LF, LF or CR; an
// empty data text gives one empty data line), then the blank line that ends the event. An
// empty name leaves the event line out.
std::string sse_event(std::string_view name, std::string_view data);
// ": TEXT\n\n", a comment that keeps the connection busy without an event.
std::string sse_comment(std::string_view text);

// ---------------------------------------------------------------------------------------
// Handlers

class AsyncAnswer;  // an answer a coroutine is still producing; see http/api_async.hpp

// What a handler gives back: the response itself, or a coroutine that will produce it.
struct Reply {
  Reply(Response response) : value(std::move(response)) {}  // NOLINT: implicit by design
  Reply(common::JsonResponse response) : value(from_json_response(std::move(response))) {}
  explicit Reply(std::shared_ptr<AsyncAnswer> answer) : value(std::move(answer)) {}

  std::variant<Response, std::shared_ptr<AsyncAnswer>> value;
};

// Runs on the server's one io_context thread: it must not block. A handler that waits hands the
// work to its owner and returns a deferred answer (http/api_async.hpp).
using Handler = std::function<Reply(Request&)>;

// ---------------------------------------------------------------------------------------
// Route tables

// Who may call a route, as its handler checks: open, a viewer or the administrator, or the
// administrator only.
enum class Access : std::uint8_t { Open, Viewer, Admin };

// One route: a pattern and a method bound to a handler, with the route's body limit and the
// checks its handler makes (kept with the route so that tables can be listed and tested).
struct Route {
  Method method = Method::Get;
  std::string pattern;
  std::size_t body_limit = 0;  // 0: the router-wide limit
  Access access = Access::Open;
  bool own_guard = false;     // the handler reaches the role guard through a guard of its own
  bool same_origin = false;   // the handler also calls the same-origin guard
  bool origin_first = false;  // ... and calls it before the role guard
  Handler handler;
};

// A refusal a layer may answer with instead of passing the request on.
using RequestFilter = std::function<std::optional<Response>(const Request&)>;

// The router-wide layers, outermost first. Absent callbacks are layers not present.
struct RouterLayers {
  RequestFilter restrict_actions;                   // answers before the security headers
  std::function<void(Response&)> security_headers;  // applied to every answer inside it
  RequestFilter host_policy;
  // The time to produce the response head; absent means no limit.
  std::function<std::chrono::milliseconds(const Request&)> time_budget;
  // Reshapes the answer leaving the time-out layer (the own NMOS paths' error bodies); told the
  // request's path and whether the answer is the layer's own time-out.
  std::function<void(std::string_view path, Response&, bool timed_out)> shape_answer;
  // The node-role gate: may refuse a request for the route it matched.
  std::function<std::optional<Response>(const Request&, const Route&)> role_gate;
  // The access checks a route's handler makes first (its bearer role and same-origin guards),
  // run by the listener before it invites a body with "100 Continue": a refused caller is
  // answered without the body being read. Absent, the invitation is sent unchecked.
  std::function<std::optional<Response>(const Request&, const Route&)> access_guard;
  std::size_t body_limit = 266'240;
  // Answers every path the table does not hold, whatever the method, inside the same layers;
  // absent, such a path answers 404 with no body.
  Handler fallback;
};

inline constexpr std::size_t kRouterBodyLimit = 266'240;

// What a path and method find in a table.
struct RouteLookup {
  const Route* route = nullptr;  // the route to run, or nullptr
  bool path_found = false;       // a pattern matched the path (false: 404)
  std::string allow;             // when the method is not bound: "GET,HEAD,PUT" (405)
  std::vector<std::pair<std::string, std::string>> captures;
};

// Paths without a route answer 404 with no body (or go to the router's fallback); a path without
// the method 405 with "allow".
Response not_found_response();
Response method_not_allowed_response(std::string_view allow);

class Router {
 public:
  // Checks and compiles the table: every pattern begins with "/", captures are whole segments
  // ("{name}", or "{*name}" as the last segment), no pattern and method appear twice.
  static std::expected<Router, std::string> build(std::vector<Route> routes, RouterLayers layers);

  // The route for a method and a raw path. Matching is exact and case-sensitive, segment by
  // segment; a literal segment is preferred to a capture, a capture to a rest capture. HEAD
  // finds the GET route of the path.
  RouteLookup find(Method method, std::string_view path) const;

  const RouterLayers& layers() const { return layers_; }
  const std::vector<Route>& routes() const { return routes_; }
  // The body limit a route's body is read under.
  std::size_t body_limit(const Route& route) const;

 private:
  struct Segment {
    enum Kind : std::uint8_t { Literal, Capture, Rest } kind;
    std::string text;  // the literal, or the capture's name
  };
  struct Path {
    std::string pattern;
    std::vector<Segment> segments;
    bool has_capture = false;
    std::vector<std::size_t> routes;  // indexes into routes_, in table order
    std::string allow;
  };

  Router() = default;
  std::optional<std::size_t> match(
      std::string_view path, std::vector<std::pair<std::string, std::string>>* captures) const;

  std::vector<Route> routes_;
  std::vector<Path> paths_;
  std::unordered_map<std::string, std::size_t> literal_paths_;
  RouterLayers layers_;
  std::optional<Route> fallback_;  // built from layers_.fallback
};

// Percent-decodes a path part ("%2F" gives "/"; a malformed escape stays as it is).
std::string percent_decode(std::string_view text);

}  // namespace http
