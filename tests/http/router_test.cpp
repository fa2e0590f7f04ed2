// The route table engine and the operator table, the request readers and their status table,
// event framing, the request time budget and the NMOS error shaping.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/ids.hpp"
#include "common/record.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"

namespace {

struct PageQuery {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;
};

struct StreamQuery {
  std::string epoch;
  std::string after;
};

struct SmallBody {
  std::string name;
  std::uint32_t count = 0;
};

}  // namespace

template <>
struct common::RecordSchema<PageQuery> {
  static constexpr std::string_view name = "HistoryPageQuery";
  static constexpr bool tolerant = true;
  static constexpr auto fields =
      std::make_tuple(common::field<&PageQuery::after>("after", common::Presence::Defaulted),
                      common::field<&PageQuery::limit>("limit", common::Presence::Defaulted));
};

template <>
struct common::RecordSchema<StreamQuery> {
  static constexpr std::string_view name = "LiveStreamQuery";
  static constexpr auto fields = std::make_tuple(common::field<&StreamQuery::epoch>("epoch"),
                                                 common::field<&StreamQuery::after>("after"));
};

template <>
struct common::RecordSchema<SmallBody> {
  static constexpr std::string_view name = "SmallBody";
  static constexpr auto fields = std::make_tuple(common::field<&SmallBody::name>("name"),
                                                 common::field<&SmallBody::count>("count"));
};

namespace {

using http::Method;

http::Router operator_router() {
  http::OperatorRouterSettings settings;
  settings.access.admin_token_digest = common::sha256(std::string_view("admin"));
  auto router = http::build_operator_router(std::move(settings));
  EXPECT_TRUE(router.has_value()) << router.error();
  return std::move(*router);
}

TEST(HttpApiRouter, OperatorTableShape) {
  auto routes = http::operator_routes();
  EXPECT_EQ(routes.size(), 170u);
  std::set<std::string_view> paths;
  for (const auto& r : routes) paths.insert(r.pattern);
  EXPECT_EQ(paths.size(), 159u);
  for (const auto& r : routes) {
    if (r.origin_first) {
      EXPECT_TRUE(r.same_origin) << r.pattern;
    }
  }
}

TEST(HttpApiRouter, OperatorTableLookups) {
  http::Router router = operator_router();
  struct Case {
    Method method;
    std::string_view path;
    std::string_view pattern;  // empty: no route
    bool path_found;
    std::string_view allow;
    std::vector<std::pair<std::string, std::string>> captures;
  };
  const Case cases[] = {
      {Method::Get, "/api/v1/state", "/api/v1/state", true, "", {}},
      {Method::Head, "/api/v1/state", "/api/v1/state", true, "", {}},
      {Method::Get, "/api/v1/state/", "", false, "", {}},
      {Method::Get, "/api/v1/State", "", false, "", {}},
      {Method::Get, "/api/v1/st%61te", "", false, "", {}},
      {Method::Delete, "/api/v1/config", "", true, "GET,HEAD,PUT", {}},
      {Method::Options, "/api/v1/state", "", true, "GET,HEAD", {}},
      {Method::Other, "/api/v1/state", "", true, "GET,HEAD", {}},
      {Method::Head, "/api/v1/listen/start", "", true, "POST", {}},
      {Method::Post, "/api/v1/listen", "/api/v1/listen", true, "", {}},
      {Method::Post, "/api/v1/listen/start", "/api/v1/listen/start", true, "", {}},
      {Method::Get,
       "/api/v1/listen/L1/frames",
       "/api/v1/listen/{lease}/frames",
       true,
       "",
       {{"lease", "L1"}}},
      {Method::Get, "/x-nmos", "/x-nmos", true, "", {}},
      {Method::Get, "/x-nmos/", "/x-nmos/", true, "", {}},
      {Method::Get,
       "/x-nmos/node/v1.3/self",
       "/x-nmos/{*path}",
       true,
       "",
       {{"path", "node/v1.3/self"}}},
      {Method::Patch, "/x-nmos/a%2Fb/", "/x-nmos/{*path}", true, "", {{"path", "a/b/"}}},
      {Method::Delete, "/x-nmos/x", "", true, "GET,HEAD,PATCH", {}},
      {Method::Patch, "/x-nmos", "", true, "GET,HEAD", {}},
      {Method::Get, "/x-nmosx", "", false, "", {}},
      {Method::Get,
       "/api/v1/fleet-controller/live-listen/media",
       "/api/v1/fleet-controller/live-listen/media",
       true,
       "",
       {}},
      {Method::Get,
       "/api/v1/fleet-controller/live-listen/node-7",
       "/api/v1/fleet-controller/live-listen/{node_id}",
       true,
       "",
       {{"node_id", "node-7"}}},
      {Method::Get, "/api/v1/fleet-controller/live-listen/start", "", true, "POST", {}},
      {Method::Post,
       "/api/v1/sources/a%20b/action",
       "/api/v1/sources/{id}/action",
       true,
       "",
       {{"id", "a b"}}},
      {Method::Post, "/api/v1/sources//action", "", false, "", {}},
      {Method::Get, "/api/v1/recorder-pairs", "/api/v1/recorder-pairs", true, "", {}},
      {Method::Post, "/api/v1/recorder-pairs", "", true, "GET,HEAD,PUT,DELETE", {}},
      {Method::Get, "", "", false, "", {}},
      {Method::Get, "/", "/", true, "", {}},
      {Method::Get, "/assets/app.js", "/assets/{name}", true, "", {{"name", "app.js"}}},
      {Method::Get, "/assets/a/b.js", "", false, "", {}},
  };
  for (const Case& c : cases) {
    auto lookup = router.find(c.method, c.path);
    std::string label = std::string(http::method_name(c.method)) + " " + std::string(c.path);
    EXPECT_EQ(lookup.path_found, c.path_found) << label;
    if (c.pattern.empty()) {
      EXPECT_EQ(lookup.route, nullptr) << label;
    } else if (lookup.route == nullptr) {
      ADD_FAILURE() << label << " found no route";
      continue;
    } else {
      EXPECT_EQ(lookup.route->pattern, c.pattern) << label;
    }
    EXPECT_EQ(lookup.allow, c.allow) << label;
    EXPECT_EQ(lookup.captures, c.captures) << label;
  }
}

TEST(HttpApiRouter, BodyLimitsOfOperatorRoutes) {
  http::Router router = operator_router();
  auto limit = [&](Method m, std::string_view path) {
    auto lookup = router.find(m, path);
    return lookup.route ? router.body_limit(*lookup.route) : 0;
  };
  EXPECT_EQ(limit(Method::Post, "/api/v1/router/handoff"), 4096u);
  EXPECT_EQ(limit(Method::Post, "/api/v1/ravenna/preview"), 266240u);
  EXPECT_EQ(limit(Method::Post, "/api/v1/fleet-controller/apply"), 262144u);
  EXPECT_EQ(limit(Method::Get, "/api/v1/router/config"), 65536u);
  EXPECT_EQ(limit(Method::Patch, "/x-nmos/a"), 32768u);
}

TEST(HttpApiRouter, BuildRefusesBrokenTables) {
  auto handler = [](http::Request&) -> http::Reply { return http::empty_response(200); };
  auto route = [&](Method m, std::string pattern) {
    http::Route r;
    r.method = m;
    r.pattern = std::move(pattern);
    r.handler = handler;
    return r;
  };
  EXPECT_FALSE(http::Router::build({route(Method::Get, "/a"), route(Method::Get, "/a")}, {}));
  EXPECT_FALSE(http::Router::build({route(Method::Get, "a")}, {}));
  EXPECT_FALSE(http::Router::build({route(Method::Get, "/a/x{id}")}, {}));
  EXPECT_FALSE(http::Router::build({route(Method::Get, "/a/{*rest}/b")}, {}));
  EXPECT_FALSE(http::Router::build({route(Method::Head, "/a")}, {}));
  EXPECT_TRUE(http::Router::build({route(Method::Get, "/a"), route(Method::Post, "/a")}, {}));

  http::OperatorRouterSettings unknown;
  unknown.handlers.push_back({Method::Get, "/api/v1/nothing", handler});
  EXPECT_FALSE(http::build_operator_router(std::move(unknown)));
  http::OperatorRouterSettings twice;
  twice.handlers.push_back({Method::Get, "/api/v1/state", handler});
  twice.handlers.push_back({Method::Get, "/api/v1/state", handler});
  EXPECT_FALSE(http::build_operator_router(std::move(twice)));
}

http::Request json_request(std::optional<std::string> content_type, std::string body) {
  http::Request r;
  r.method = Method::Post;
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

TEST(HttpApiRouter, JsonBodyReaderStatusTable) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;  // 0: read
    std::string_view message;
  };
  const Case cases[] = {
      {"application/json", R"({"name":"a","count":2})", 0, ""},
      {"application/json; charset=utf-8", R"({"name":"a","count":2})", 0, ""},
      {"Application/JSON", R"({"name":"a","count":2})", 0, ""},
      {"application/problem+json", R"({"name":"a","count":2})", 0, ""},
      {std::nullopt, R"({"name":"a","count":2})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"name":"a","count":2})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"name":"a",)", 400, ""},
      {"application/json", R"({"name":"a","count":2} x)", 400, ""},
      {"application/json", R"({"name":"a","count":2,"extra":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, "
       "expected `name` or `count`"},
      {"application/json", R"({"name":"a","name":"b","count":1})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"application/json", R"({"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `count`"},
      {"application/json", R"({"name":"a","count":-1})", 422, ""},
  };
  for (const Case& c : cases) {
    auto value = http::read_json_body<SmallBody>(json_request(c.content_type, c.body));
    if (c.status == 0) {
      ASSERT_TRUE(value.has_value()) << c.body << " " << value.error().body_view();
      EXPECT_EQ(value->name, "a");
      EXPECT_EQ(value->count, 2u);
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.body;
    EXPECT_EQ(value.error().status, c.status) << c.body;
    EXPECT_EQ(*value.error().headers.first("content-type"), "application/json");
    auto error = common::parse_json_value(value.error().body_view());
    ASSERT_TRUE(error.has_value());
    std::string message = (*error)["error"].get<std::string>();
    if (c.status == 400) {
      EXPECT_TRUE(message.starts_with("Failed to parse the request body as JSON: ")) << message;
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
  }
}

TEST(HttpApiRouter, FormPairs) {
  auto pairs = http::parse_form_pairs("a=1&&b=%41+c&d&=e&f=%zz&g=%4&h=a=b");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "A c"}, {"d", ""}, {"", "e"}, {"f", "%zz"}, {"g", "%4"}, {"h", "a=b"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(http::parse_form_pairs("").empty());
}

TEST(HttpApiRouter, HistoryPageQueryReading) {
  struct Case {
    std::string_view query;
    std::optional<std::uint64_t> after;
    std::optional<std::uint64_t> limit;
    std::string_view error;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"after=5&limit=0", 5, 0, ""},
      {"after=%2B5", 5, std::nullopt, ""},
      {"limit=18446744073709551615", std::nullopt, 18446744073709551615u, ""},
      {"limit=18446744073709551616", {}, {}, "number too large to fit in target type"},
      {"after=", {}, {}, "cannot parse integer from empty string"},
      {"after", {}, {}, "cannot parse integer from empty string"},
      {"after=-5", {}, {}, "invalid digit found in string"},
      {"after=%2B", {}, {}, "invalid digit found in string"},
      {"after=5x", {}, {}, "invalid digit found in string"},
      // Left to right, as every integer parse: the overflow comes before the bad character.
      {"limit=99999999999999999999x", {}, {}, "number too large to fit in target type"},
      {"after=1&after=2", {}, {}, "duplicate field `after`"},
      {"other=x&after=3", 3, std::nullopt, ""},
      {"After=3", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto value = http::read_query_text<PageQuery>(c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << c.query << ": " << value.error();
      EXPECT_EQ(value->after, c.after) << c.query;
      EXPECT_EQ(value->limit, c.limit) << c.query;
    } else {
      ASSERT_FALSE(value.has_value()) << c.query;
      EXPECT_EQ(value.error(), c.error) << c.query;
    }
  }
}

TEST(HttpApiRouter, SignedQueryIntegersOfAWidth) {
  using http::detail::QueryValueForm;
  struct Case {
    std::string_view text;
    std::int64_t min;
    std::uint64_t max;
    std::string_view expected;
  };
  const Case cases[] = {
      {"-9223372036854775808", INT64_MIN, INT64_MAX, "-9223372036854775808"},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, "number too small to fit in target type"},
      {"9223372036854775808", INT64_MIN, INT64_MAX, "number too large to fit in target type"},
      {"-128", -128, 127, "-128"},
      {"-129", -128, 127, "number too small to fit in target type"},
      {"-1290x", -128, 127, "number too small to fit in target type"},
      {"-12x", -128, 127, "invalid digit found in string"},
      {"+127", -128, 127, "127"},
      {"-0", -128, 127, "0"},
      {"-", -128, 127, "invalid digit found in string"},
      {"", -128, 127, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    auto node = http::detail::query_value_node(c.text, QueryValueForm::Signed, c.min, c.max);
    std::string outcome;
    if (!node)
      outcome = node.error();
    else if (node->kind == common::JsonKind::Signed)
      outcome = std::to_string(node->signed_value);
    else
      outcome = std::to_string(node->unsigned_value);
    EXPECT_EQ(outcome, c.expected) << c.text;
  }
}

TEST(HttpApiRouter, StrictQueryReadingAndItsRefusal) {
  EXPECT_EQ(http::read_query_text<StreamQuery>("").error(), "missing field `epoch`");
  EXPECT_EQ(http::read_query_text<StreamQuery>("epoch=e").error(), "missing field `after`");
  EXPECT_EQ(http::read_query_text<StreamQuery>("epoch=X&after=1&limit=5").error(),
            "unknown field `limit`, expected `epoch` or `after`");
  auto ok = http::read_query_text<StreamQuery>("after=007&epoch=a+b");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->epoch, "a b");
  EXPECT_EQ(ok->after, "007");

  http::Request r;
  r.query = "epoch=e";
  auto refusal = http::read_query<StreamQuery>(r);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().status, 400u);
  EXPECT_EQ(refusal.error().body_view(),
            "{\"error\":\"Failed to deserialize query string: missing field `after`\"}");
}

TEST(HttpApiRouter, EventFraming) {
  EXPECT_EQ(http::sse_event("delta", "{\"a\":1}"), "event: delta\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(http::sse_event("x", "a\nb\r\nc\rd"),
            "event: x\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(http::sse_event("resync_required", ""), "event: resync_required\ndata: \n\n");
  EXPECT_EQ(http::sse_event("", "only"), "data: only\n\n");
  EXPECT_EQ(http::sse_comment("keepalive"), ": keepalive\n\n");
}

TEST(HttpApiRouter, RequestTimeBudget) {
  http::OperatorAccess access;
  access.admin_token_digest = common::sha256(std::string_view("admin-secret"));
  access.viewer_token_digest = common::sha256(std::string_view("viewer-secret"));
  http::Headers admin;
  admin.add("Authorization", "Bearer admin-secret");
  http::Headers viewer;
  viewer.add("Authorization", "Bearer viewer-secret");
  http::Headers nobody;
  http::Headers foreign = admin;
  foreign.add("Host", "127.0.0.1:8787");
  foreign.add("Origin", "http://evil.example");
  http::Headers same = admin;
  same.add("Host", "127.0.0.1:8787");
  same.add("Origin", "http://127.0.0.1:8787");

  struct Case {
    const http::Headers* headers;
    Method method;
    std::string_view path;
    unsigned budget;
  };
  const Case cases[] = {
      {&admin, Method::Post, "/api/v1/archive/long-pcm/export", 60},
      {&nobody, Method::Post, "/api/v1/archive/long-pcm/export", 2},
      {&viewer, Method::Post, "/api/v1/archive/long-pcm/export", 60},
      {&viewer, Method::Post, "/api/v1/fleet-controller/pcm-interval/export", 2},
      {&admin, Method::Post, "/api/v1/fleet-controller/pcm-interval/export", 60},
      {&admin, Method::Post, "/api/v1/nmos/preview", 10},
      {&viewer, Method::Post, "/api/v1/nmos/preview", 2},
      {&foreign, Method::Post, "/api/v1/nmos/preview", 2},
      {&same, Method::Post, "/api/v1/nmos/preview", 10},
      {&viewer, Method::Post, "/api/v1/archive/search", 10},
      {&admin, Method::Put, "/api/v1/logger", 12},
      {&viewer, Method::Put, "/api/v1/logger", 2},
      {&admin, Method::Post, "/api/v1/logger/schedule/action", 12},
      {&admin, Method::Patch, "/x-nmos/connection/x", 20},
      {&viewer, Method::Patch, "/x-nmos/connection/x", 2},
      {&admin, Method::Post, "/x-nmos/connection/x", 2},
      {&admin, Method::Patch, "/x-nmos", 2},
      {&admin, Method::Get, "/api/v1/archive/search", 2},
      {&admin, Method::Post, "/api/v1/archive/search/", 2},
      {&admin, Method::Get, "/api/v1/state", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::request_time_budget(access, c.method, c.path, *c.headers), c.budget)
        << http::method_name(c.method) << " " << c.path;
  }
  http::OperatorAccess no_login;
  no_login.no_login = true;
  EXPECT_EQ(http::request_time_budget(no_login, Method::Post, "/api/v1/nmos/monitor", nobody), 10u);
}

TEST(HttpApiRouter, NmosErrorShaping) {
  EXPECT_TRUE(http::is_nmos_path("/x-nmos"));
  EXPECT_TRUE(http::is_nmos_path("/x-nmos/"));
  EXPECT_FALSE(http::is_nmos_path("/x-nmosx"));
  EXPECT_FALSE(http::is_nmos_path("/api/v1/nmos"));

  auto shaped = [](std::string_view path, http::Response r, bool timed_out = false) {
    http::shape_nmos_answer(path, r, timed_out);
    return r;
  };
  auto r405 = shaped("/x-nmos/x", http::method_not_allowed_response("GET,HEAD,PATCH"));
  EXPECT_EQ(r405.status, 405u);
  EXPECT_EQ(r405.body_view(), R"({"code":405,"debug":null,"error":"Method Not Allowed"})");
  EXPECT_EQ(*r405.headers.first("content-type"), "application/json");
  EXPECT_EQ(*r405.headers.first("allow"), "GET,HEAD,PATCH");
  EXPECT_EQ(r405.headers.entries().size(), 2u);

  auto timeout = shaped("/x-nmos/x", http::error_response(408, "request timed out"), true);
  EXPECT_EQ(timeout.body_view(), R"({"code":408,"debug":null,"error":"Request Timeout"})");

  auto json401 = shaped("/x-nmos/node", http::error_response(401, "authentication required"));
  EXPECT_EQ(json401.body_view(), R"({"error":"authentication required"})");
  EXPECT_EQ(*json401.headers.first("www-authenticate"), "Bearer realm=\"Tolvane NMOS\"");

  auto other401 = shaped("/api/v1/nmos", http::error_response(401, "authentication required"));
  EXPECT_EQ(other401.headers.first("www-authenticate"), nullptr);

  auto plain = http::empty_response(599);
  plain.headers.add("content-type", "text/plain");
  plain.headers.add("x-dropped", "1");
  auto r599 = shaped("/x-nmos", plain);
  EXPECT_EQ(r599.body_view(), R"({"code":599,"debug":null,"error":"NMOS request failed"})");
  EXPECT_EQ(r599.headers.first("x-dropped"), nullptr);

  for (unsigned status : {200u, 302u, 399u, 600u}) {
    auto untouched = shaped("/x-nmos/x", http::empty_response(status));
    EXPECT_EQ(untouched.body_view(), "") << status;
  }
  // The listener's own 413 takes the NMOS error body under /x-nmos only; an answer already in
  // that body keeps it.
  auto r413 = shaped("/x-nmos/x", http::error_response(413, "request body too large"));
  EXPECT_EQ(r413.status, 413u);
  EXPECT_EQ(r413.body_view(), R"({"code":413,"debug":null,"error":"request body too large"})");
  EXPECT_EQ(*r413.headers.first("content-type"), "application/json");
  EXPECT_EQ(shaped("/x-nmos/x", r413).body_view(), r413.body_view());
  EXPECT_EQ(shaped("/api/v1/nmos", http::error_response(413, "request body too large")).body_view(),
            R"({"error":"request body too large"})");

  auto short_type = http::empty_response(400);
  short_type.headers.add("content-type", "application/jso");
  EXPECT_EQ(shaped("/x-nmos", short_type).body_view(),
            R"({"code":400,"debug":null,"error":"Bad Request"})");
}

TEST(HttpApiRouter, HeadersSetReplacesEveryValue) {
  http::Headers h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  h.set("a", "4");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"a", "4"}));
  EXPECT_EQ(h.count("A"), 1u);
  h.erase("B");
  EXPECT_EQ(h.entries().size(), 1u);
}

}  // namespace
