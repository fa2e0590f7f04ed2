// Snapshot and delta documents. Differences copy only the members that changed; unchanged
// members are compared in place. Frames are written once, into the buffer that becomes the
// shared immutable frame.
#include "live/document.hpp"

#include <charconv>

#include "common/json.hpp"

namespace live {

namespace {

constexpr std::string_view kDeltaProtocol = "protocol";
constexpr std::string_view kDeltaEpoch = "epoch";
constexpr std::string_view kDeltaFrom = "from";
constexpr std::string_view kDeltaTo = "to";
constexpr std::string_view kDeltaSet = "set";
constexpr std::string_view kDeltaRemove = "remove";
constexpr std::string_view kDeltaSources = "sources";
constexpr std::string_view kEntryIndex = "index";

const nlohmann::json kNullMember;

// Takes bytes while the total stays within the limit; the write that would pass it fails and
// takes nothing, which ends the serialisation.
class FrameLimitSink final : public common::JsonSink {
 public:
  FrameLimitSink(std::string& out, std::uint64_t limit) : out_(out), limit_(limit) {}
  common::IoResult<void> write_all(std::string_view bytes) override {
    if (bytes.size() > limit_ || out_.size() > limit_ - bytes.size())
      return common::io_failure(common::other_io_error("frame bound"));
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
  std::uint64_t limit_;
};

bool integral(const nlohmann::json& v) {
  return v.is_number_integer();  // signed or unsigned
}

bool skipped(std::string_view key, bool top_level) {
  return key == kLiveMember || (top_level && key == kSourcesMember);
}

}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  if (integral(a) || integral(b)) {
    if (!integral(a) || !integral(b)) return false;
    const bool a_neg =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

const nlohmann::json& member_at(const nlohmann::json& document,
                                std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &document;
  for (std::string_view key : path) {
    if (!at->is_object()) return kNullMember;
    auto it = at->find(key);
    if (it == at->end()) return kNullMember;
    at = &*it;
  }
  return *at;
}

MemberDifference member_difference(const nlohmann::json& a, const nlohmann::json& b,
                                   bool top_level) {
  MemberDifference out;
  for (const auto& [key, value] : b.items()) {
    if (skipped(key, top_level)) continue;
    auto old = a.find(key);
    if (old == a.end() || !json_equal(*old, value)) out.set[key] = value;
  }
  for (const auto& [key, value] : a.items()) {
    (void)value;
    if (skipped(key, top_level)) continue;
    if (!b.contains(key)) out.remove.push_back(key);
  }
  return out;
}

bool same_source_layout(const nlohmann::json& a_sources, const nlohmann::json& b_sources) {
  if (a_sources.size() != b_sources.size()) return false;
  for (std::size_t i = 0; i < a_sources.size(); ++i) {
    if (!json_equal(member_at(a_sources[i], {kSourceIdMember}),
                    member_at(b_sources[i], {kSourceIdMember})))
      return false;
  }
  return true;
}

nlohmann::json build_delta(const nlohmann::json& a, const nlohmann::json& b, std::string_view epoch,
                           std::uint64_t from, std::uint64_t to) {
  MemberDifference top = member_difference(a, b, /*top_level=*/true);
  nlohmann::json entries = nlohmann::json::array();
  const nlohmann::json& a_sources = a.at(kSourcesMember);
  const nlohmann::json& b_sources = b.at(kSourcesMember);
  if (same_source_layout(a_sources, b_sources)) {
    for (std::size_t i = 0; i < b_sources.size(); ++i) {
      const nlohmann::json& x = a_sources[i];
      const nlohmann::json& y = b_sources[i];
      if (json_equal(x, y)) continue;
      MemberDifference diff = member_difference(x.is_object() ? x : nlohmann::json::object(),
                                                y.is_object() ? y : nlohmann::json::object(),
                                                /*top_level=*/false);
      if (diff.empty()) continue;
      nlohmann::json entry = nlohmann::json::object();
      entry[kEntryIndex] = i;
      entry[kSourceIdMember] = member_at(y, {kSourceIdMember});
      entry[kDeltaSet] = std::move(diff.set);
      entry[kDeltaRemove] = std::move(diff.remove);
      entries.push_back(std::move(entry));
    }
  } else {
    top.set[kSourcesMember] = b_sources;
  }
  nlohmann::json delta = nlohmann::json::object();
  delta[kDeltaProtocol] = kLiveProtocol;
  delta[kDeltaEpoch] = epoch;
  delta[kDeltaFrom] = counter_text(from);
  delta[kDeltaTo] = counter_text(to);
  delta[kDeltaSet] = std::move(top.set);
  delta[kDeltaRemove] = std::move(top.remove);
  delta[kDeltaSources] = std::move(entries);
  return delta;
}

std::optional<std::string> serialize_bounded(const nlohmann::json& value, std::uint64_t max_bytes) {
  std::string out;
  FrameLimitSink sink(out, max_bytes);
  common::JsonWriter writer(sink);
  writer.value(value);
  if (!writer.ok()) return std::nullopt;
  return out;
}

std::optional<std::string> delta_frame(const nlohmann::json& delta, std::uint64_t max_bytes) {
  std::string out;
  FrameLimitSink sink(out, max_bytes);
  if (!sink.write_all(kDeltaFramePrefix)) return std::nullopt;
  common::JsonWriter writer(sink);
  writer.value(delta);
  if (!writer.ok() || !sink.write_all(kDeltaFrameSuffix)) return std::nullopt;
  return out;
}

std::string counter_text(std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace live
