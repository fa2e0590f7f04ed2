// HTTP audio URL check: the order of its sentences, and hosts and ports read as browsers read
// them. The expected hosts come from Node's WHATWG URL parser (tests/fixtures/whatwg_hosts.json,
// written by tests/fixtures/whatwg_hosts.gen.js).
#include "http_source/url.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/http_source.hpp"

namespace http_source {
namespace {

using config::HttpTransportPolicy;

constexpr const char* kCharacters =
    "HTTP audio URL must be 1..2048 bytes without controls, whitespace or backslashes";
constexpr const char* kScheme = "HTTP audio URL requires an explicit http:// or https:// scheme";
constexpr const char* kAuthority = "HTTP audio URL requires a host and forbids userinfo";
constexpr const char* kInvalid = "invalid HTTP audio URL";
constexpr const char* kParts =
    "HTTP audio URL requires a host and forbids userinfo, query, fragment or port zero";
constexpr const char* kPolicy = "HTTP audio transport policy must match the explicit URL scheme";

std::string outcome(std::string_view url, HttpTransportPolicy policy) {
  auto r = validate_audio_url(url, policy);
  if (!r) return r.error();
  return "ok " + r->scheme + " " + r->host + " " + std::to_string(r->effective_port());
}

TEST(HttpAudioUrl, SentencesInTheirOrder) {
  const auto https = HttpTransportPolicy::VerifiedHttps;
  const auto http = HttpTransportPolicy::UnauthenticatedHttp;
  const std::string long_url = "https://example.com/" + std::string(2048 - 20, 'a');
  struct Case {
    std::string url;
    HttpTransportPolicy policy;
    std::string expected;
  };
  const Case cases[] = {
      {"https://example.com/live.opus", https, "ok https example.com 443"},
      {"http://example.com:8000/live.mp3", http, "ok http example.com 8000"},
      {long_url, https, "ok https example.com 443"},
      {long_url + "a", https, kCharacters},
      {"", https, kCharacters},
      {"https://example.com/a b", https, kCharacters},
      {"https://example.com/a\tb", https, kCharacters},
      {"https://example.com/\x7f", https, kCharacters},
      {"https://example.com/\xc2\x85", https, kCharacters},      // U+0085
      {"https://example.com/\xe3\x80\x80", https, kCharacters},  // U+3000, white space
      {"https://example.com\\live", https, kCharacters},
      {"https://example.com/a\xc2\xa0" "b", https, kCharacters},  // U+00A0, no-break space
      {"https://example.com:8443/live", https, "ok https example.com 8443"},
      {"https://example.com:8443/live", http, kPolicy},
      {"example.com/live", https, kScheme},
      {"https:/example.com/live", https, kScheme},
      {"https:///live", https, kAuthority},
      {"https://?x", https, kAuthority},
      {"https://user@example.com/", https, kAuthority},
      {"https://user:pw@example.com/", https, kAuthority},
      {"https://[::1/", https, kInvalid},
      {"https://example.com:99999/", https, kInvalid},
      {"https://exa%mple.com/", https, kInvalid},
      {"1https://example.com/", https, kInvalid},
      {"https://example.com/?", https, kParts},
      {"https://example.com/live?x=1", https, kParts},
      {"https://example.com/#", https, kParts},
      {"https://example.com:0/", https, kParts},
      {"https://example.com:000/", https, kParts},
      {"http://example.com/", https, kPolicy},
      {"https://example.com/", http, kPolicy},
      {"HTTPS://example.com/", https, kPolicy},
      {"ftp://example.com/", https, kPolicy},
      {"https://[2001:DB8::1]:8443/a", https, "ok https [2001:db8::1] 8443"},
      {"https://0x7f.1/", https, "ok https 127.0.0.1 443"},
      {"http://2130706433:80/", http, "ok http 127.0.0.1 80"},
      {"https://B\xc3\xbc"
       "cher.de/",
       https, "ok https xn--bcher-kva.de 443"},
      {"https://example.com/caf\xc3\xa9/%zz/[x]|{y}", https, "ok https example.com 443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(c.url, c.policy), c.expected);
  }
}

TEST(HttpAudioUrl, DefaultPortIsNotAnExplicitPort) {
  auto url = validate_audio_url("https://example.com:443/", HttpTransportPolicy::VerifiedHttps);
  ASSERT_TRUE(url) << url.error();
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  url = validate_audio_url("https://example.com:0080/", HttpTransportPolicy::VerifiedHttps);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->port, 80);
}

nlohmann::json load_fixture() {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/whatwg_hosts.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// libidn2 applies the IDNA2008 rules to international names, which browsers relax: symbols
// (U+2603), hyphens at the ends of a label or in its third and fourth places, and labels of
// Arabic-Indic digits. Such names are refused here, never read as another host.
const std::set<std::string> kStricterThanBrowsers = {"http://%E2%98%83.net/",
                                                     "http://\xe2\x98\x83.net/",
                                                     "http://xn--n3h.net/",
                                                     "http://\xd9\xa1\xd9\xa2\xd9\xa3.com/",
                                                     "http://-b\xc3\xbc"
                                                     "cher.de/",
                                                     "http://b\xc3\xbc--cher.de/"};

TEST(HttpAudioUrl, HostsAndPortsAgreeWithTheWhatwgParser) {
  const nlohmann::json fixture = load_fixture();
  ASSERT_GT(fixture["cases"].size(), 100u);
  for (const auto& c : fixture["cases"]) {
    const std::string url = c["url"];
    SCOPED_TRACE(url);
    const auto policy = url.starts_with("https:") ? HttpTransportPolicy::VerifiedHttps
                                                  : HttpTransportPolicy::UnauthenticatedHttp;
    auto r = validate_audio_url(url, policy);
    if (kStricterThanBrowsers.contains(url)) {
      ASSERT_FALSE(c.contains("error"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kInvalid);
      continue;
    }
    if (c.contains("error")) {
      ASSERT_FALSE(r) << r->host;
      EXPECT_EQ(r.error(), kInvalid);
      continue;
    }
    const std::string port = c["port"];
    if (port == "0" || url.find_first_of("?#") != std::string::npos) {
      // Parsed alike; the URL check refuses port zero, queries and fragments.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kParts);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->host, c["host"].get<std::string>());
    EXPECT_EQ(r->port ? std::to_string(*r->port) : "", port);
  }
}

TEST(HttpAudioUrl, HostKinds) {
  const auto http = HttpTransportPolicy::UnauthenticatedHttp;
  EXPECT_EQ(validate_audio_url("http://0177.0.0.1/", http)->host_kind, UrlHostKind::Ipv4);
  EXPECT_EQ(validate_audio_url("http://[::1]/", http)->host_kind, UrlHostKind::Ipv6);
  EXPECT_EQ(validate_audio_url("http://a.example/", http)->host_kind, UrlHostKind::Domain);
}

}  // namespace
}  // namespace http_source
