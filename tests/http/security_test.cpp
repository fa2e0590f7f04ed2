// Bearer roles, same-origin checks, principal texts, Host authorities, the Host policy of the
// no-login mode and the security headers.
#include "http/security.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/ids.hpp"

namespace {

using http::Headers;
using http::HostAuthority;
using http::OperatorAccess;
using http::Role;

const std::string kGuardAdminToken = "admin-token-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kGuardViewerToken = "viewer-token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

OperatorAccess token_access(bool with_viewer = true) {
  OperatorAccess access;
  access.admin_token_digest = common::sha256(kGuardAdminToken);
  if (with_viewer) access.viewer_token_digest = common::sha256(kGuardViewerToken);
  return access;
}

Headers with(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

// "admin", "viewer", or "<status> <body>" of the refusal.
std::string outcome(const Headers& headers, const OperatorAccess& access, bool require_admin) {
  auto role = http::authorize_bearer_role(headers, access, require_admin);
  if (role) return std::string(http::role_name(*role));
  return std::to_string(role.error().status) + " " + std::string(role.error().body_view());
}

constexpr std::string_view k401 = "401 {\"error\":\"authentication required\"}";
constexpr std::string_view k403 = "403 {\"error\":\"administrator role required\"}";

TEST(HttpApiSecurity, BearerRoleGuard) {
  OperatorAccess access = token_access();
  std::string token256(256, 'x');
  OperatorAccess long_access = access;
  long_access.admin_token_digest = common::sha256(token256);

  struct Case {
    std::string name;
    Headers headers;
    const OperatorAccess* access;
    bool require_admin;
    std::string_view expected;
  };
  const Case cases[] = {
      {"admin token", with({{"Authorization", "Bearer " + kGuardAdminToken}}), &access, true,
       "admin"},
      {"viewer reading", with({{"Authorization", "Bearer " + kGuardViewerToken}}), &access, false,
       "viewer"},
      {"viewer on admin route", with({{"Authorization", "Bearer " + kGuardViewerToken}}), &access,
       true, k403},
      {"no header", with({}), &access, false, k401},
      {"lower-case scheme", with({{"Authorization", "bearer " + kGuardAdminToken}}), &access, false,
       k401},
      {"two spaces", with({{"Authorization", "Bearer  " + kGuardAdminToken}}), &access, false,
       k401},
      {"unknown token", with({{"Authorization", "Bearer nope"}}), &access, false, k401},
      {"empty token", with({{"Authorization", "Bearer "}}), &access, false, k401},
      {"scheme only", with({{"Authorization", "Bearer"}}), &access, false, k401},
      {"control byte", with({{"Authorization", "Bearer " + kGuardAdminToken + "\x01"}}), &access,
       false, k401},
      {"high byte", with({{"Authorization", "Bearer " + kGuardAdminToken + "\xc3\xa9"}}), &access,
       false, k401},
      {"del byte", with({{"Authorization", "Bearer " + kGuardAdminToken + "\x7f"}}), &access, false,
       k401},
      {"header name any case", with({{"AUTHORIZATION", "Bearer " + kGuardAdminToken}}), &access,
       true, "admin"},
      {"only the first header counts",
       with({{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + kGuardAdminToken}}),
       &access, false, k401},
      {"first header wins",
       with({{"Authorization", "Bearer " + kGuardAdminToken}, {"Authorization", "Bearer wrong"}}),
       &access, false, "admin"},
      {"256 token bytes", with({{"Authorization", "Bearer " + token256}}), &long_access, true,
       "admin"},
      {"257 token bytes", with({{"Authorization", "Bearer " + token256 + "x"}}), &long_access, true,
       k401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.headers, *c.access, c.require_admin), c.expected) << c.name;
  }
}

TEST(HttpApiSecurity, BearerTokenKeepsInnerBlanksAndTabs) {
  OperatorAccess access = token_access();
  access.admin_token_digest = common::sha256(" lead\tand inner blanks");
  EXPECT_EQ(outcome(with({{"Authorization", "Bearer  lead\tand inner blanks"}}), access, true),
            "admin");
}

TEST(HttpApiSecurity, AdminDigestWinsOverEqualViewerDigestAndNoViewerMeans401) {
  OperatorAccess same = token_access();
  same.viewer_token_digest = same.admin_token_digest;
  EXPECT_EQ(outcome(with({{"Authorization", "Bearer " + kGuardAdminToken}}), same, true), "admin");

  OperatorAccess no_viewer = token_access(false);
  EXPECT_EQ(outcome(with({{"Authorization", "Bearer " + kGuardViewerToken}}), no_viewer, false),
            k401);
}

TEST(HttpApiSecurity, NoLoginGrantsAdminAndNamesItsPrincipal) {
  OperatorAccess access;
  access.no_login = true;
  EXPECT_EQ(outcome(with({}), access, true), "admin");
  EXPECT_EQ(outcome(with({{"Authorization", "Bearer wrong"}}), access, true), "admin");
  EXPECT_EQ(http::authenticated_principal(with({{"Authorization", "Bearer x"}}), access),
            "no-login-web-access");
}

TEST(HttpApiSecurity, PrincipalText) {
  OperatorAccess access = token_access();
  auto principal = [&](Headers h) { return http::authenticated_principal(h, access); };
  EXPECT_EQ(principal(with({{"Authorization", "Bearer abc"}})), "abc");
  EXPECT_EQ(principal(with({{"Authorization", "Bearer " + std::string(300, 'y')}})),
            std::string(300, 'y'));
  EXPECT_EQ(principal(with({{"Authorization", "Bearer "}})), "");
  EXPECT_EQ(principal(with({{"Authorization", "Basic abc"}})), "");
  EXPECT_EQ(principal(with({{"Authorization", "Bearer a\x01"}})), "");
  EXPECT_EQ(principal(with({})), "");
}

TEST(HttpApiSecurity, SameOriginGuard) {
  struct Case {
    Headers headers;
    bool passes;
  };
  const Case cases[] = {
      {with({{"Origin", "http://127.0.0.1:8787"}, {"Host", "127.0.0.1:8787"}}), true},
      {with({{"Origin", "https://127.0.0.1:8787"}, {"Host", "127.0.0.1:8787"}}), true},
      {with({{"Origin", "http://localhost:8787"}, {"Host", "127.0.0.1:8787"}}), false},
      {with({{"Origin", "http://127.0.0.1:8787/"}, {"Host", "127.0.0.1:8787"}}), false},
      {with({{"Origin", "HTTP://127.0.0.1:8787"}, {"Host", "127.0.0.1:8787"}}), false},
      {with({{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1:80"}}), false},
      {with({{"Origin", "null"}, {"Host", "127.0.0.1:8787"}}), false},
      {with({{"Host", "127.0.0.1:8787"}}), true},
      {with({}), true},
      {with({{"Origin", "http://"}}), true},  // no Host reads as the empty text
      {with({{"Origin", "http://a\x01"}, {"Host", "a\x01"}}), false},
      {with({{"Origin", "http://a:1"}, {"Host", "a:1"}, {"Origin", "http://b"}}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto result = http::reject_cross_origin(cases[i].headers);
    EXPECT_EQ(result.has_value(), cases[i].passes) << i;
    if (!result) {
      EXPECT_EQ(result.error().status, 403u);
      EXPECT_EQ(result.error().body_view(), "{\"error\":\"cross-origin request rejected\"}");
    }
  }
}

TEST(HttpApiSecurity, HostAuthorityReading) {
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    HostAuthority h;
    h.kind = HostAuthority::Kind::Ipv4;
    h.address[0] = a;
    h.address[1] = b;
    h.address[2] = c;
    h.address[3] = d;
    h.port = port;
    return h;
  };
  auto loop6 = [](std::uint16_t port) {
    HostAuthority h;
    h.kind = HostAuthority::Kind::Ipv6;
    h.address[15] = 1;
    h.port = port;
    return h;
  };
  auto local = [](std::uint16_t port) {
    return HostAuthority{HostAuthority::Kind::Localhost, {}, port};
  };
  struct Case {
    std::string_view text;
    std::optional<HostAuthority> expected;
  };
  const Case cases[] = {
      {"192.0.2.10:8080", v4(192, 0, 2, 10, 8080)},
      {"192.0.2.10", v4(192, 0, 2, 10, 80)},
      {"192.0.2.10:08080", v4(192, 0, 2, 10, 8080)},
      {"[::1]:51234", loop6(51234)},
      {"[::1]", loop6(80)},
      {"localhost:51234", local(51234)},
      {"LocalHost:1", local(1)},
      {"LOCALHOST", local(80)},
      {"localhost:65535", local(65535)},
      {"localhost:65536", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:+80", std::nullopt},
      {"localhost:80:80", std::nullopt},
      {"localhost.:80", std::nullopt},
      {"example.com:80", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]x", std::nullopt},
      {"192.0.2.10:", std::nullopt},
      {"192.0.2.010:80", std::nullopt},
      {"192.0.2:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::parse_host_authority(c.text), c.expected) << c.text;
  }
  EXPECT_TRUE(http::is_loopback(v4(127, 9, 9, 9, 1)));
  EXPECT_FALSE(http::is_loopback(v4(128, 0, 0, 1, 1)));
  EXPECT_TRUE(http::is_loopback(loop6(1)));
  auto mapped = *http::parse_host_authority("[::ffff:127.0.0.1]:1");
  EXPECT_FALSE(http::is_loopback(mapped));
  EXPECT_FALSE(http::is_loopback(local(80)));
}

http::Request request(http::Method method, Headers headers) {
  http::Request r;
  r.method = method;
  r.method_text = std::string(http::method_name(method));
  r.headers = std::move(headers);
  return r;
}

// "pass" or the refusal's status and body.
std::string policy_outcome(const http::HostPolicy& policy, const http::Request& r) {
  auto refusal = http::enforce_host_policy(policy, r);
  if (!refusal) return "pass";
  return std::to_string(refusal->status) + " " + std::string(refusal->body_view());
}

// What the listener accepts as one Host field before any policy: the authority grammar, with
// no user information; a port out of range is the policy's to refuse.
TEST(HttpApiSecurity, HostFieldGrammar) {
  for (std::string_view ok :
       {"", "localhost", "localhost:8787", "127.0.0.1:8787", "[::1]:8787", "[::1]",
        "monitor.example", "monitor.example:", "localhost:99999", "xn--bcher-kva.example:80"}) {
    EXPECT_TRUE(http::is_valid_host_field(ok)) << ok;
  }
  for (std::string_view bad :
       {"user@127.0.0.1:8787", "user:pass@localhost", "@localhost", "[::1", "[nonsense]:80",
        "local host", "localhost:80a", "localhost:-1", "a/b", "h\xc3\xa9te.example", "[::1]x"}) {
    EXPECT_FALSE(http::is_valid_host_field(bad)) << bad;
  }
}

TEST(HttpApiSecurity, LoopbackNoLoginHostRule) {
  http::HostPolicy policy;
  policy.no_login = true;
  policy.local_port = 51234;
  const std::string refused = "403 {\"error\":\"no-login access requires a local Host authority\"}";
  struct Case {
    Headers headers;
    std::string_view expected;
  };
  const Case cases[] = {
      {with({{"Host", "localhost:51234"}}), "pass"},
      {with({{"Host", "LOCALHOST:51234"}}), "pass"},
      {with({{"Host", "127.0.0.5:51234"}}), "pass"},
      {with({{"Host", "[::1]:51234"}}), "pass"},
      {with({{"Host", "[0:0:0:0:0:0:0:1]:51234"}}), "pass"},
      {with({{"Host", "127.0.0.1"}}), refused},
      {with({{"Host", "127.0.0.1:8787"}}), refused},
      {with({{"Host", "rebind.example:51234"}}), refused},
      {with({{"Host", "localhost.:51234"}}), refused},
      {with({{"Host", "localhost:51234"}, {"Host", "localhost:51234"}}), refused},
      {with({}), refused},
      {with({{"Host", "localhost:51234\x01"}}), refused},
      {with({{"Host", "[::ffff:127.0.0.1]:51234"}}), refused},
      {with({{"Host", "192.0.2.1:51234"}}), refused},
      {with({{"Host", "user@localhost:51234"}}), refused},
      {with({{"Host", "localhost:051234"}}), "pass"},
      {with({{"Host", "localhost:651234"}}), refused},
      {with({{"Host", "[::1]:"}}), refused},  // empty port reads as 80
      {with({{"Host", "127.0.0.1:51234"}, {"Origin", "http://evil.example"}}), "pass"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(policy_outcome(policy, request(http::Method::Get, cases[i].headers)),
              cases[i].expected)
        << i;
  }
  // Port 80 listeners accept the implied port and an empty one.
  policy.local_port = 80;
  EXPECT_EQ(policy_outcome(policy, request(http::Method::Get, with({{"Host", "127.0.0.1"}}))),
            "pass");
  EXPECT_EQ(policy_outcome(policy, request(http::Method::Get, with({{"Host", "localhost:"}}))),
            "pass");
}

TEST(HttpApiSecurity, InsecureListenerHostRule) {
  http::HostPolicy policy;
  policy.no_login = true;
  policy.local_port = 8080;
  http::IpSocketAddress allowed;
  allowed.ip = {192, 0, 2, 10};
  allowed.port = 8080;
  policy.insecure_authority = allowed;
  const std::string refused =
      "403 {\"error\":\"insecure no-login HTTP requires an allowed IP/loopback Host and "
      "same-origin requests; writes and upgrades require Origin\"}";
  using M = http::Method;
  struct Case {
    M method;
    Headers headers;
    std::string_view expected;
  };
  const Case cases[] = {
      {M::Get, with({{"Host", "192.0.2.10:8080"}}), "pass"},
      {M::Head, with({{"Host", "192.0.2.10:8080"}}), "pass"},
      {M::Options, with({{"Host", "192.0.2.10:8080"}}), "pass"},
      {M::Post, with({{"Host", "192.0.2.10:8080"}}), refused},
      {M::Post, with({{"Host", "192.0.2.10:8080"}, {"Origin", "http://192.0.2.10:8080"}}), "pass"},
      {M::Post, with({{"Host", "192.0.2.10:8080"}, {"Origin", "https://192.0.2.10:8080"}}),
       refused},
      {M::Get, with({{"Host", "192.0.2.11:8080"}}), refused},
      {M::Get, with({{"Host", "192.0.2.10:8081"}}), refused},
      {M::Get, with({{"Host", "192.0.2.10"}}), refused},
      {M::Get, with({{"Host", "localhost:8080"}}), "pass"},
      {M::Get, with({{"Host", "127.0.0.1:8080"}}), "pass"},
      {M::Get, with({{"Host", "[::1]:8080"}}), "pass"},
      {M::Get, with({{"Host", "[2001:db8::1]:8080"}}), refused},
      {M::Get, with({{"Host", "192.0.2.10:8080"}, {"Upgrade", "websocket"}}), refused},
      {M::Get,
       with({{"Host", "192.0.2.10:8080"},
             {"Upgrade", "websocket"},
             {"Origin", "http://192.0.2.10:8080"}}),
       "pass"},
      {M::Post,
       with({{"Host", "192.0.2.10:8080"},
             {"Origin", "http://192.0.2.10:8080"},
             {"Origin", "http://192.0.2.10:8080"}}),
       refused},
      {M::Get, with({{"Host", "192.0.2.10:8080"}, {"Host", "192.0.2.10:8080"}}), refused},
      {M::Get, with({{"Host", "example.com:8080"}}), refused},
      {M::Delete, with({{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}), "pass"},
      {M::Post, with({{"Host", "localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}}), refused},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(policy_outcome(policy, request(cases[i].method, cases[i].headers)), cases[i].expected)
        << i;
  }
}

TEST(HttpApiSecurity, TokenModePassesEveryRequest) {
  http::HostPolicy policy;
  policy.local_port = 8787;
  EXPECT_EQ(policy_outcome(policy, request(http::Method::Post, with({}))), "pass");
  EXPECT_EQ(policy_outcome(policy, request(http::Method::Get, with({{"Host", "evil.example:1"}}))),
            "pass");
}

TEST(HttpApiSecurity, SecurityHeadersReplaceHandlerValues) {
  EXPECT_EQ(http::kContentSecurityPolicy.size(), 151u);
  http::Response r = http::json_response(200, std::string("{}"));
  r.headers.add("Cache-Control", "max-age=60");
  r.headers.add("cache-control", "public");
  r.headers.add("x-other", "kept");
  http::apply_security_headers(r);
  EXPECT_EQ(r.headers.count("cache-control"), 1u);
  EXPECT_EQ(*r.headers.first("cache-control"), "no-store");
  EXPECT_EQ(*r.headers.first("x-content-type-options"), "nosniff");
  EXPECT_EQ(*r.headers.first("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(*r.headers.first("x-other"), "kept");
}

TEST(HttpApiSecurity, ErrorAnswers) {
  auto bad = http::bad_request("bad \"thing\"");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body_view(), "{\"error\":\"bad \\\"thing\\\"\"}");
  EXPECT_EQ(*bad.headers.first("content-type"), "application/json");
  auto busy = http::conflict("busy");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body_view(), "{\"error\":\"busy\"}");
}

}  // namespace
