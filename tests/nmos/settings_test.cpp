// Discovery settings: the URL rules, the registry path normalisation and pinning, the manifest
// allow-list, the token rules, and the wiping of the token's copies.
#include "nmos/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secret.hpp"

namespace {

nmos::NmosSettings settings_of(std::optional<std::string> url,
                               std::vector<std::string> origins = {},
                               std::optional<std::string> token = std::nullopt) {
  nmos::NmosSettings s;
  s.registry_url = std::move(url);
  s.allowed_manifest_origins = std::move(origins);
  s.bearer_token = std::move(token);
  return s;
}

TEST(NmosSettings, RegistryUrlTable) {
  struct Case {
    std::string url;
    std::string base;  // empty: refused with `error`
    std::string pinned;
    std::string error;
  };
  const std::vector<Case> cases{
      {"http://registry.example", "http://registry.example/x-nmos/query/", "", ""},
      {"HTTP://Registry.Example:80/", "http://registry.example/x-nmos/query/", "", ""},
      {"https://10.0.0.5:8443/x-nmos/query", "https://10.0.0.5:8443/x-nmos/query/", "", ""},
      {"http://r.example/site/x-nmos/query/v1.2/", "http://r.example/site/x-nmos/query/", "v1.2",
       ""},
      {"http://r.example//x-nmos/query/v1.3", "http://r.example/x-nmos/query/", "v1.3", ""},
      {"http://r.example/x-nmos//query", "", "",
       "use a Query API URL ending /x-nmos/query, /v1.3 or /v1.2"},
      {"http://r.example/x-nmos/query/v1.1", "", "",
       "use a Query API URL ending /x-nmos/query, /v1.3 or /v1.2"},
      {"http://r.example/x-nmos/node/v1.3", "", "",
       "use a Query API URL ending /x-nmos/query, /v1.3 or /v1.2"},
      {"http://r.example/x-nmos/query?x=1", "", "",
       "registry URL must not contain query parameters or encoded paths"},
      {"http://r.example/x-nmos/%71uery", "", "",
       "registry URL must not contain query parameters or encoded paths"},
      {"http://r.example/ x", "", "", "invalid or oversized HTTP URL"},
      {"http://r.example/\\x", "", "", "invalid or oversized HTTP URL"},
      {"http://r.example/\xc2\x85", "", "", "invalid or oversized HTTP URL"},
      {"http://r.example/" + std::string(2040, 'a'), "", "", "invalid or oversized HTTP URL"},
      {"registry", "", "", "invalid HTTP URL"},
      {"ftp://r.example/", "", "", "use an HTTP(S) URL without user information or fragment"},
      {"http://user@r.example/", "", "", "use an HTTP(S) URL without user information or fragment"},
      {"http://r.example/#f", "", "", "use an HTTP(S) URL without user information or fragment"},
      {"http://239.1.1.1/", "", "", "HTTP host must be unicast"},
      {"http://255.255.255.255/", "", "", "HTTP host must be unicast"},
      {"http://0.0.0.0/", "", "", "HTTP host must be unicast"},
      {"http://[ff02::1]/", "", "", "HTTP host must be unicast"},
      {"http://[::]/", "", "", "HTTP host must be unicast"},
  };
  for (const Case& c : cases) {
    auto config = nmos::validate_settings(settings_of(c.url));
    if (c.base.empty()) {
      ASSERT_FALSE(config) << c.url;
      EXPECT_EQ(nmos::format_nmos_error(config.error()), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(config) << c.url << ": " << config.error().text;
    ASSERT_TRUE(config->has_value());
    EXPECT_EQ((*config)->query_base.text(), c.base) << c.url;
    EXPECT_EQ(std::string((*config)->pinned_version.value_or("")), c.pinned) << c.url;
  }
}

TEST(NmosSettings, OriginsAndTokens) {
  struct Case {
    std::string name;
    nmos::NmosSettings settings;
    std::string error;  // empty: accepted
  };
  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen).push_back("http://10.0.0." + std::to_string(i + 1));
  }
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  std::vector<Case> cases;
  cases.push_back({"nothing disables", settings_of(std::nullopt), ""});
  cases.push_back({"empty url disables", settings_of(std::string()), ""});
  cases.push_back({"origin without registry", settings_of(std::nullopt, {"http://a.example"}),
                   "disable discovery without a token or manifest origins"});
  cases.push_back({"token without registry", settings_of(std::nullopt, {}, "t"),
                   "disable discovery without a token or manifest origins"});
  cases.push_back({"16 origins", settings_of("http://r.example", sixteen), ""});
  cases.push_back({"17 origins", settings_of("http://r.example", seventeen),
                   "at most 16 manifest origins may be allowed"});
  cases.push_back({"origin with path", settings_of("http://r.example", {"http://m.example/sdp"}),
                   "manifest allowlist entries must be origins, without paths or queries"});
  cases.push_back({"origin with query", settings_of("http://r.example", {"http://m.example/?a"}),
                   "manifest allowlist entries must be origins, without paths or queries"});
  cases.push_back({"origin refused by URL rules",
                   settings_of("http://r.example", {"http://[ff02::1]"}),
                   "HTTP host must be unicast"});
  cases.push_back({"token over plain http", settings_of("http://r.example", {}, "abc"),
                   "bearer authentication requires HTTPS, except for loopback fixtures"});
  cases.push_back({"token over https", settings_of("https://r.example", {}, "abc"), ""});
  cases.push_back({"token to localhost", settings_of("http://localhost:8080", {}, "abc"), ""});
  cases.push_back({"token to 127.x", settings_of("http://127.0.0.9:8080", {}, "abc"), ""});
  cases.push_back({"token to ::1", settings_of("http://[::1]:8080", {}, "abc"), ""});
  cases.push_back({"token with a space", settings_of("https://r.example", {}, "a b"),
                   "bearer token must be 1..4096 printable non-space ASCII bytes"});
  cases.push_back({"empty token", settings_of("https://r.example", {}, ""),
                   "bearer token must be 1..4096 printable non-space ASCII bytes"});
  cases.push_back(
      {"4096-byte token", settings_of("https://r.example", {}, std::string(4096, 'k')), ""});
  cases.push_back({"4097-byte token", settings_of("https://r.example", {}, std::string(4097, 'k')),
                   "bearer token must be 1..4096 printable non-space ASCII bytes"});
  for (const Case& c : cases) {
    auto config = nmos::validate_settings(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.name << ": " << (config ? "" : config.error().text);
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().text, c.error) << c.name;
    }
  }

  auto config = nmos::validate_settings(settings_of(
      "https://r.example:8443/x-nmos/query",
      {"http://m.example", "http://M.example:80/", "https://r.example:8443"}, "s3cret"));
  ASSERT_TRUE(config && config->has_value());
  const nmos::NmosQueryConfig& c = **config;
  EXPECT_EQ(std::vector<std::string>(c.allowed_origins.begin(), c.allowed_origins.end()),
            (std::vector<std::string>{"http://m.example", "https://r.example:8443"}));
  ASSERT_TRUE(c.authorization);
  EXPECT_EQ(c.authorization->view(), "Bearer s3cret");
  auto allowed = nmos::check_manifest_href(c, "http://m.example/sdp/1.sdp");
  ASSERT_TRUE(allowed);
  auto other_port = nmos::check_manifest_href(c, "http://m.example:8080/sdp/1.sdp");
  ASSERT_FALSE(other_port);
  EXPECT_EQ(nmos::format_nmos_error(other_port.error()),
            "manifest origin is not allowed; explicitly add its origin in discovery settings");
}

TEST(NmosSettings, VersionJoinAndActiveFilter) {
  auto config = nmos::validate_settings(settings_of("http://r.example/p/x-nmos/query"));
  ASSERT_TRUE(config && config->has_value());
  auto v13 = nmos::versioned_query_url((*config)->query_base, "v1.3");
  ASSERT_TRUE(v13);
  EXPECT_EQ(v13->text(), "http://r.example/p/x-nmos/query/v1.3/");
  auto senders = nmos::join_query_path(*v13, "senders", "invalid Query API URL");
  ASSERT_TRUE(senders);
  EXPECT_EQ(senders->text(), "http://r.example/p/x-nmos/query/v1.3/senders");
  auto with =
      nmos::http::check_http_url("http://r.example/s?paging.limit=5&subscription.active=true");
  auto without = nmos::http::check_http_url("http://r.example/s?subscription.activex=true");
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(nmos::query_has_active_filter(*with));
  EXPECT_FALSE(nmos::query_has_active_filter(*without));
}

TEST(NmosSettings, SecretsAreWipedAndMovesLeaveNothing) {
  std::string token = "sensitive-token-text";
  const char* buffer = token.data();
  const std::size_t capacity = token.capacity();
  common::wipe_secret(token);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(token.data(), buffer);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;

  nmos::NmosSettings from = settings_of("https://r.example", {}, "short");
  nmos::NmosSettings to(std::move(from));
  EXPECT_EQ(to.bearer_token, "short");
  ASSERT_TRUE(from.bearer_token.has_value());  // NOLINT: the moved-from copy is inspected
  EXPECT_TRUE(from.bearer_token->empty());
  EXPECT_EQ(std::string(from.bearer_token->data(), 5), std::string(5, '\0'));
}

}  // namespace
