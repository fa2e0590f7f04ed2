// The acknowledgement reply writer. The sink refuses the write that would pass the bound, so an
// oversized reply never grows the buffer beyond it.
#include "fleet/alarm_control_http.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace fleet {

namespace {

constexpr std::string_view kExceedsBound = "ACK reply exceeds its bound";
constexpr std::string_view kUnavailable = "ACK reply unavailable";
constexpr std::string_view kOverBound = "ACK reply bound";

class BoundedSink final : public common::JsonSink {
 public:
  explicit BoundedSink(std::string& out) : out_(out) {}
  common::IoResult<void> write_all(std::string_view bytes) override {
    if (bytes.size() > kAckReplyBound - out_.size()) {
      exceeded_ = true;
      return common::io_failure(common::other_io_error(kOverBound));
    }
    out_.append(bytes);
    return {};
  }
  bool exceeded() const { return exceeded_; }

 private:
  std::string& out_;
  bool exceeded_ = false;
};

// The reply's bytes and the caller's resource, released together with the last reference.
struct OwnedBody {
  std::string text;
  std::shared_ptr<const void> hold;
};

}  // namespace

http::Response ack_reply(const nlohmann::json& reply, std::shared_ptr<const void> hold) {
  std::string text;
  text.reserve(128);
  BoundedSink sink(text);
  bool written = false;
  try {
    common::JsonWriter writer(sink);
    writer.value(reply);
    written = writer.ok();
  } catch (...) {
    written = false;
  }
  if (!written) {
    hold.reset();
    return http::error_response(503, sink.exceeded() ? kExceedsBound : kUnavailable);
  }
  text.shrink_to_fit();
  auto owned = std::make_shared<OwnedBody>(OwnedBody{std::move(text), std::move(hold)});
  http::SharedBody body(owned, &owned->text);
  http::Response r = http::json_response(200, std::move(body));
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-content-type-options", "nosniff");
  return r;
}

}  // namespace fleet
