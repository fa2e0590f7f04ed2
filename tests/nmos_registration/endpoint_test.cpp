// The registry URL rules and the error texts of the registration client.
#include "nmos_registration/endpoint.hpp"

#include <gtest/gtest.h>

namespace nmos_registration {
namespace {

TEST(RegistrationUrl, AcceptedAndRefused) {
  struct Accepted {
    const char* url;
    const char* root;
    const char* base;
  };
  const Accepted accepted[] = {
      {"https://registry.example:8443", "https://registry.example:8443/x-nmos/registration/",
       "https://registry.example:8443/x-nmos/registration/v1.3/"},
      {"http://10.0.0.5/x-nmos/registration/v1.3/", "http://10.0.0.5/x-nmos/registration/",
       "http://10.0.0.5/x-nmos/registration/v1.3/"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1/x-nmos/registration/",
       "http://127.0.0.1:1/x-nmos/registration/v1.3/"},
      {"http://[::1]/x-nmos/registration", "http://[::1]/x-nmos/registration/",
       "http://[::1]/x-nmos/registration/v1.3/"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.url);
    auto endpoint = parse_registration_url(a.url);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->root, a.root);
    EXPECT_EQ(endpoint->resource_base, a.base);
  }
  const char* kShape = "use an HTTP(S) registration URL without credentials, query or fragment";
  const char* kUnicast = "registry host must be unicast";
  const char* kOversized = "invalid or oversized registration URL";
  const char* kPath = "use an origin or /x-nmos/registration/v1.3 URL";
  struct Refused {
    std::string url;
    const char* text;
  };
  const Refused refused[] = {
      {"http://user@10.0.0.5/", kShape},
      {"http://10.0.0.5/?q=1", kShape},
      {"http://10.0.0.5/#f", kShape},
      {"ftp://10.0.0.5/", kShape},
      {"http://10.0.0.5:0/", kShape},
      {"http://224.0.1.129/", kUnicast},
      {"http://255.255.255.255/", kUnicast},
      {"http://[ff02::1]/", kUnicast},
      {"http://[::ffff:239.1.1.1]/", kUnicast},
      {"http://0.0.0.0/", kUnicast},
      {"http://10.0.0.5/x-nmos/registration/v1.2", kPath},
      {"http://10.0.0.5/x-nmos/query/v1.3/", kPath},
      {"http://10.0.0.5/%20", kOversized},
      {"http://10.0.0.5/a b", kOversized},
      {"http://10.0.0.5/\\", kOversized},
      {"http://10.0.0.5/" + std::string(2049 - 16, 'a'), kOversized},
      {"not a url", kOversized},
      {"registry", "invalid registration URL"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.url);
    auto endpoint = parse_registration_url(r.url);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error(), r.text);
  }
}

TEST(RegistrationUrl, ErrorTexts) {
  using Kind = RegistrationError::Kind;
  struct Case {
    RegistrationError error;
    const char* text;
  };
  const Case cases[] = {
      {RegistrationError::text("free"), "free"},
      {RegistrationError::of(Kind::ConnectionFailed), "registry connection failed"},
      {RegistrationError::of(Kind::TimedOut), "registry request timed out"},
      {RegistrationError::of(Kind::TooLarge), "registry resource or response exceeds size limit"},
      {RegistrationError::of(Kind::InvalidResponse), "registry returned an invalid response"},
      {RegistrationError::http_status(301), "registry returned HTTP 301; redirects are disabled"},
      {RegistrationError::of(Kind::VersionNotAdvertised), "registry does not advertise IS-04 v1.3"},
      {RegistrationError::of(Kind::OtherApiVersion),
       "node is registered at another API version; operator migration required"},
      {RegistrationError::of(Kind::SnapshotUnavailable),
       "local NMOS resource snapshot unavailable"},
      {RegistrationError::of(Kind::WorkerStartFailed), "registration worker could not start"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_registration_error(c.error), c.text);
}

}  // namespace
}  // namespace nmos_registration
