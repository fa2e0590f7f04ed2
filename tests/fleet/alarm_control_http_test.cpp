// The bounded acknowledgement reply: the 16384-byte bound at its edge, the three headers of the
// 200 answer, and how long the caller's hold lives on each path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet/alarm_control_http.hpp"

namespace {

// {"a":"xxx..."} of exactly n bytes of compact text.
nlohmann::json reply_of_size(std::size_t n) {
  return nlohmann::json{{"a", std::string(n - 8, 'x')}};
}

TEST(AckReply, BoundAtItsEdge) {
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> watch = hold;

  auto fits = fleet::ack_reply(reply_of_size(16'384), std::move(hold));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body_view().size(), 16'384u);
  EXPECT_EQ(fits.headers.entries(),
            (std::vector<http::Headers::Entry>{{"content-type", "application/json"},
                                               {"cache-control", "no-store"},
                                               {"x-content-type-options", "nosniff"}}));
  // The body keeps the hold until its last reference goes.
  EXPECT_FALSE(watch.expired());
  http::SharedBody body = std::get<http::SharedBody>(fits.body);
  fits = http::Response{};
  EXPECT_FALSE(watch.expired());
  body.reset();
  EXPECT_TRUE(watch.expired());

  auto big_hold = std::make_shared<int>(2);
  std::weak_ptr<int> big_watch = big_hold;
  auto over = fleet::ack_reply(reply_of_size(16'385), std::move(big_hold));
  EXPECT_EQ(over.status, 503u);
  EXPECT_EQ(over.body_view(), R"({"error":"ACK reply exceeds its bound"})");
  EXPECT_EQ(*over.headers.first("content-type"), "application/json");
  EXPECT_TRUE(big_watch.expired()) << "a refusal releases the hold at once";
}

TEST(AckReply, SmallReplyIsCompact) {
  auto r = fleet::ack_reply(nlohmann::json{{"b", 1}, {"a", {1, 2}}}, nullptr);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body_view(), R"({"a":[1,2],"b":1})");
}

}  // namespace
