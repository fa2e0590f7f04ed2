// Query API paging: the next older page from "x-paging-limit" and Link headers, and every
// refusal of a link that could lead the client elsewhere.
#include "nmos/http/paging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nmos::http::HeaderList;

nmos::http::HttpUrl url(std::string_view text) {
  auto parsed = nmos::http::check_http_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(nmos::http::HttpUrl{});
}

TEST(NmosPaging, LinkTable) {
  const auto collection = url("http://r.example:8080/x-nmos/query/v1.3/senders");
  const auto page = url(
      "http://r.example:8080/x-nmos/query/v1.3/senders?subscription.active=true&paging.limit=128");
  const std::string base = "http://r.example:8080/x-nmos/query/v1.3/";
  struct Case {
    std::string name;
    HeaderList headers;
    std::string next;   // "-": none
    std::string error;  // set: refused
  };
  const auto prev = [&](std::string target, std::string rel = "\"prev\"") {
    return HeaderList{{"X-Paging-Limit", "128"}, {"Link", "<" + target + ">; rel=" + rel}};
  };
  const std::string good =
      base + "senders?paging.until=5:0&paging.limit=128&subscription.active=true";
  std::vector<Case> cases{
      {"not paged", {}, "-", ""},
      {"older page", prev(good), good, ""},
      {"relative link", prev("senders?paging.until=5:0&subscription.active=true"),
       base + "senders?paging.until=5:0&subscription.active=true", ""},
      {"quoted relation list", prev(good, "\"prev next\""), good, ""},
      {"limit with plus",
       {{"x-paging-limit", "+2"}, {"link", "<" + good + ">; rel=prev"}},
       good,
       ""},
      {"limit 0", {{"x-paging-limit", "0"}}, "", "invalid effective pagination limit"},
      {"limit 257", {{"x-paging-limit", "257"}}, "", "invalid effective pagination limit"},
      {"next and first only",
       {{"x-paging-limit", "128"},
        {"link", "<" + good + ">; rel=\"next\", <" + good + ">; rel=\"first\""}},
       "",
       "paginated response is missing its older-page link"},
      {"two prev links",
       {{"x-paging-limit", "128"},
        {"link", "<" + good + ">; rel=\"prev\""},
        {"link", "<" + good + ">; rel=prev"}},
       "",
       "invalid pagination link"},
      {"no brackets",
       {{"x-paging-limit", "128"}, {"link", good + "; rel=prev"}},
       "",
       "invalid pagination link"},
      {"other host",
       prev("http://evil.example:8080/x-nmos/query/v1.3/senders?subscription.active=true"), "",
       "pagination link leaves the selected Query API collection"},
      {"other port",
       prev("http://r.example:8081/x-nmos/query/v1.3/senders?subscription.active=true"), "",
       "pagination link leaves the selected Query API collection"},
      {"flows collection", prev(base + "flows?subscription.active=true"), "",
       "pagination link leaves the selected Query API collection"},
      {"limit 0 in link", prev(base + "senders?paging.limit=0&subscription.active=true"), "",
       "unsafe pagination query"},
      {"limit 512 in link", prev(base + "senders?paging.limit=512&subscription.active=true"), "",
       "unsafe pagination query"},
      {"inactive filter", prev(base + "senders?subscription.active=false"), "",
       "unsafe pagination query"},
      {"repeated since",
       prev(base + "senders?paging.since=1:0&paging.since=2:0&subscription.active=true"), "",
       "unsafe pagination query"},
      {"other key", prev(base + "senders?label=x&subscription.active=true"), "",
       "unsafe pagination query"},
      {"dropped filter", prev(base + "senders?paging.until=5:0"), "",
       "pagination link dropped the active-sender filter"},
      {"not visible ascii",
       {{"x-paging-limit", "128"}, {"link", "<" + good + ">; rel=prev\x01"}},
       "",
       "invalid pagination header"},
      {"link headers over 16384 bytes",
       {{"x-paging-limit", "128"},
        {"link", "<" + good + ">; rel=prev"},
        {"link", std::string(16384, 'a')}},
       "",
       "NMOS response exceeds the bounded resource limit"},
  };
  for (const Case& c : cases) {
    auto next = nmos::http::next_page_url(c.headers, page, collection);
    if (!c.error.empty()) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(nmos::format_nmos_error(next.error()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(next) << c.name << ": " << next.error().text;
    if (c.next == "-") {
      EXPECT_FALSE(next->has_value()) << c.name;
    } else {
      ASSERT_TRUE(next->has_value()) << c.name;
      EXPECT_EQ((*next)->text(), c.next) << c.name;
    }
  }
}

TEST(NmosPaging, MediaTypeComparison) {
  EXPECT_TRUE(nmos::http::media_type_is("Application/JSON", "application/json"));
  EXPECT_FALSE(nmos::http::media_type_is("application/jsonx", "application/json"));
  EXPECT_FALSE(nmos::http::media_type_is("application/jso", "application/json"));
}

}  // namespace
