// The one answer of a refused configuration save, byte for byte.
#include "config/save_error_http.hpp"

#include <gtest/gtest.h>

namespace {

using config::ConfigSaveError;

TEST(ConfigSaveErrorResponse, StatusAndExactBody) {
  struct Case {
    ConfigSaveError error;
    unsigned status;
    std::string body;
  };
  const std::string unavailable =
      R"({"error":"configuration persistence unavailable; inspect current revision before retrying"})";
  const Case cases[] = {
      {{ConfigSaveError::Conflict{7}},
       409,
       R"({"current_revision":7,"error":"configuration changed; reload before saving"})"},
      {{ConfigSaveError::Conflict{18446744073709551615ull}},
       409,
       R"({"current_revision":18446744073709551615,"error":"configuration changed; reload before saving"})"},
      {{ConfigSaveError::Invalid{"unsupported configuration version"}},
       400,
       R"({"error":"unsupported configuration version"})"},
      {{ConfigSaveError::Invalid{"quote \" backslash \\ newline \n bell \x07"}},
       400,
       R"({"error":"quote \" backslash \\ newline \n bell \u0007"})"},
      // The detail never reaches the client.
      {{ConfigSaveError::Persistence{"disk I/O error at /var/lib/secret/events.sqlite3"}},
       503,
       unavailable},
      {{ConfigSaveError::Persistence{}}, 503, unavailable},
      {{ConfigSaveError::Unavailable{}}, 503, unavailable},
  };
  for (const Case& c : cases) {
    auto r = config::config_save_error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
