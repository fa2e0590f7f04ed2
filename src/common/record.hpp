// Records read from and written to JSON. A record is a plain struct; its RecordSchema lists
// its members in declaration order, each with its key, its presence and its codec. One generic
// reader applies the reading rules every stored and exchanged document follows (strict or
// tolerant of unknown keys, object or positional array form, missing / unknown / duplicate key
// texts), and one generic writer emits the members in declaration order.
//
// Reading from JSON text visits keys in the order written and appends the position of the
// failure; reading from a value tree visits keys in ascending byte order without a position.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace common {

// ---------------------------------------------------------------------------------------
// Read errors

struct JsonReadError {
  std::string message;
  std::size_t offset = kNoOffset;  // where in the text it was found
};
using ReadStatus = std::expected<void, JsonReadError>;

// "invalid type: <found>, expected <expected>"
std::unexpected<JsonReadError> invalid_type(const JsonNode& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::unexpected<JsonReadError> invalid_value(const JsonNode& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::unexpected<JsonReadError> invalid_length(std::size_t n, std::string_view expected,
                                              const JsonNode& at);
// A reader's own message, reported at the value it refused.
std::unexpected<JsonReadError> custom_error(std::string message, const JsonNode& at);
// Names in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "unknown variant `x`, expected ..." (or ", there are no variants").
std::unexpected<JsonReadError> unknown_variant(const JsonNode& at, std::string_view word,
                                               std::span<const std::string_view> words);
// The offset an error about this value is reported at.
std::size_t error_offset(const JsonNode& node);

// "struct Name", "struct variant Enum::Variant", "internally tagged enum Name" ...
enum class RecordForm : std::uint8_t { Struct, StructVariant, InternallyTagged, AdjacentlyTagged };
std::string expectation_text(RecordForm form, std::string_view name);
// "struct Name with 3 elements" / "... with 1 element"
std::string expectation_with_count(RecordForm form, std::string_view name, std::size_t count);

// ---------------------------------------------------------------------------------------
// Codecs: how one member form is read and written. Specialise JsonCodec<T> for a type, or
// give a member its own codec (a struct with static read and write) in its Field.

template <class T>
struct JsonCodec;

template <class C, class T>
concept JsonCodecFor = requires(const JsonNode& n, T& out, JsonWriter& w, const T& v) {
  { C::read(n, out) } -> std::same_as<ReadStatus>;
  { C::write(w, v) };
};

template <>
struct JsonCodec<bool> {
  static ReadStatus read(const JsonNode& n, bool& out);
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct JsonCodec<std::string> {
  static ReadStatus read(const JsonNode& n, std::string& out);
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

namespace detail {
ReadStatus read_integer(const JsonNode& n, std::int64_t min, std::uint64_t max,
                        std::string_view name, std::int64_t& signed_out,
                        std::uint64_t& unsigned_out);
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// Integers of a stated width: a JSON integer within the width. Out of the width is an
// invalid value; a fraction, an exponent or any non-number is an invalid type naming the
// width. Never read through a double.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct JsonCodec<T> {
  static ReadStatus read(const JsonNode& n, T& out) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto r = detail::read_integer(
        n, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), detail::integer_name<T>(), s, u);
    if (!r) return r;
    if constexpr (std::is_signed_v<T>) {
      out = n.kind == JsonKind::Signed ? static_cast<T>(s) : static_cast<T>(u);
    } else {
      out = static_cast<T>(u);
    }
    return {};
  }
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct JsonCodec<double> {
  static ReadStatus read(const JsonNode& n, double& out);
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

// An optional member read with its own codec: null reads as absent, absent writes as null.
template <class Codec>
struct OptionalOf {
  template <class T>
  static ReadStatus read(const JsonNode& n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    auto r = Codec::read(n, v);
    if (!r) return r;
    out = std::move(v);
    return {};
  }
  template <class T>
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Codec::write(w, *v);
    else w.null();
  }
};

// A list whose elements are read with their own codec.
template <class Codec>
struct ListOf {
  template <class T>
  static ReadStatus read(const JsonNode& n, std::vector<T>& out) {
    if (!n.is_array()) return invalid_type(n, "a sequence");
    std::vector<T> result;
    result.reserve(n.items.size());
    for (const JsonNode& item : n.items) {
      T v{};
      auto r = Codec::read(item, v);
      if (!r) return r;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  }
  template <class T>
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec::write(w, item);
    w.end_array();
  }
};

// Optional values: null reads as absent, absent writes as null.
template <class T>
struct JsonCodec<std::optional<T>> : OptionalOf<JsonCodec<T>> {};

// Lists: a JSON array of elements of one form, else "a sequence".
template <class T>
struct JsonCodec<std::vector<T>> : ListOf<JsonCodec<T>> {};

// A JSON value kept as a value tree.
template <>
struct JsonCodec<nlohmann::json> {
  static ReadStatus read(const JsonNode& n, nlohmann::json& out);
  static void write(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
};

// ---------------------------------------------------------------------------------------
// Enumerations written as bare words. Specialise EnumWords<E> with the enum's name and its
// words in declaration order; the enum's values must be 0, 1, 2 ... in that order.
//
//   template <> struct common::EnumWords<ChannelLayout> {
//     static constexpr std::string_view name = "ChannelLayout";
//     static constexpr std::array<std::string_view, 7> words{"mono", ...};
//   };

template <class E>
struct EnumWords;

template <class E>
concept HasEnumWords = std::is_enum_v<E> && requires {
  EnumWords<E>::name;
  EnumWords<E>::words;
};

// Reads a JSON string naming one of words; gives its index. A non-string is an invalid
// type expecting "enum <name>"; an unknown word is "unknown variant".
ReadStatus read_enum_word(const JsonNode& n, std::string_view enum_name,
                          std::span<const std::string_view> words, std::size_t& index);
// Reads an externally tagged enumeration: a bare word (content null) or an object of one
// member whose key names the variant (content points at its value). Anything else is an
// invalid type expecting "string or map"; an object of another size expects "map with a
// single key".
ReadStatus read_externally_tagged(const JsonNode& n, std::string_view enum_name,
                                  std::span<const std::string_view> words, std::size_t& index,
                                  const JsonNode*& content);

template <HasEnumWords E>
std::string_view enum_word(E e) {
  return EnumWords<E>::words[static_cast<std::size_t>(e)];
}

template <HasEnumWords E>
std::optional<E> enum_from_word(std::string_view word) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return static_cast<E>(i);
  return std::nullopt;
}

// A bare word, or the one-member object form {"word": null} read the same.
template <HasEnumWords E>
struct JsonCodec<E> {
  static ReadStatus read(const JsonNode& n, E& out) {
    std::size_t index = 0;
    const JsonNode* content = nullptr;
    auto r = read_externally_tagged(n, EnumWords<E>::name, EnumWords<E>::words, index, content);
    if (!r) return r;
    if (content && !content->is_null()) return invalid_type(*content, "unit");
    out = static_cast<E>(index);
    return {};
  }
  static void write(JsonWriter& w, E e) { w.string(enum_word(e)); }
};

// ---------------------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
  Required,   // the key must be present and must not be null
  Nullable,   // the key must be present and may hold null (reads as absent)
  Defaulted,  // the key may be left out; the member keeps its default
  Omitted,    // as Defaulted, and an absent optional is left out when writing (or a value
              // its codec's omitted() names)
};

template <class M>
struct member_pointer_traits;
template <class C, class T>
struct member_pointer_traits<T C::*> {
  using record = C;
  using member = T;
};

template <auto Member, class Codec = JsonCodec<typename member_pointer_traits<decltype(Member)>::member>>
struct Field {
  using record = typename member_pointer_traits<decltype(Member)>::record;
  using member = typename member_pointer_traits<decltype(Member)>::member;
  using codec = Codec;
  static constexpr auto pointer = Member;
  std::string_view key;
  Presence presence = Presence::Required;
};

template <auto Member>
constexpr auto field(std::string_view key, Presence presence = Presence::Required) {
  return Field<Member>{key, presence};
}
template <auto Member, class Codec>
constexpr auto field_with(std::string_view key, Presence presence = Presence::Required) {
  return Field<Member, Codec>{key, presence};
}

// Specialise for each record:
//
//   template <> struct common::RecordSchema<Programme> {
//     static constexpr std::string_view name = "Programme";
//     static constexpr auto fields = std::make_tuple(
//         common::field<&Programme::programme_id>("programme_id"), ...);
//     // optional: static constexpr bool tolerant = true;
//     // optional: static constexpr RecordForm form = RecordForm::StructVariant;
//     // optional: static constexpr std::size_t positional_minimum = 3;
//     // optional: static std::optional<std::string> check(const Programme&);
//   };
template <class T>
struct RecordSchema;

template <class T>
concept HasRecordSchema = requires {
  RecordSchema<T>::name;
  RecordSchema<T>::fields;
};

namespace detail {

template <class S>
constexpr bool schema_tolerant() {
  if constexpr (requires { S::tolerant; }) return S::tolerant;
  else return false;
}
template <class S>
constexpr RecordForm schema_form() {
  if constexpr (requires { S::form; }) return S::form;
  else return RecordForm::Struct;
}

template <class Tuple>
constexpr auto field_keys(const Tuple& fields) {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
}

// Calls fn(field) for the field at a run-time index.
template <class Tuple, class Fn>
void visit_field(const Tuple& fields, std::size_t index, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (fn(std::get<I>(fields)), true) : false) || ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

ReadStatus unknown_field(const JsonNode& object, std::size_t member_index,
                         std::span<const std::string_view> keys);
ReadStatus duplicate_field(const JsonNode& object, std::size_t member_index);
ReadStatus missing_field(const JsonNode& object, std::string_view key);

template <class F, class T>
ReadStatus read_member(const F& f, const JsonNode& value, T& out) {
  if (value.is_null() && f.presence == Presence::Required) {
    if constexpr (requires(typename F::member& m) { m.reset(); }) {
      // an optional member marked required still refuses null
      return invalid_type(value, "a value");
    }
  }
  return F::codec::read(value, out.*(F::pointer));
}

template <class T, class S>
ReadStatus run_check(const T& out, const JsonNode& n) {
  if constexpr (requires { S::check(out); }) {
    if (auto problem = S::check(out)) return custom_error(std::move(*problem), n);
  }
  return {};
}

}  // namespace detail

template <HasRecordSchema T>
ReadStatus read_record(const JsonNode& n, T& out) {
  using S = RecordSchema<T>;
  constexpr auto& fields = S::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto keys = detail::field_keys(fields);
  constexpr RecordForm form = detail::schema_form<S>();

  if (n.is_object()) {
    std::bitset<count == 0 ? 1 : count> seen;
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      std::size_t index = count;
      for (std::size_t k = 0; k < count; ++k) {
        if (keys[k] == n.keys[m]) {
          index = k;
          break;
        }
      }
      if (index == count) {
        if constexpr (detail::schema_tolerant<S>()) continue;
        else return detail::unknown_field(n, m, keys);
      }
      if (seen.test(index)) return detail::duplicate_field(n, m);
      seen.set(index);
      ReadStatus r;
      detail::visit_field(fields, index,
                          [&](const auto& f) { r = detail::read_member(f, n.items[m], out); });
      if (!r) return r;
    }
    ReadStatus missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((missing && !seen.test(I) &&
                (std::get<I>(fields).presence == Presence::Required ||
                 std::get<I>(fields).presence == Presence::Nullable)
            ? (missing = detail::missing_field(n, std::get<I>(fields).key), true)
            : false) ||
       ...);
    }(std::make_index_sequence<count>{});
    if (!missing) return missing;
    return detail::run_check<T, S>(out, n);
  }

  if (n.is_array()) {
    std::size_t minimum = count;
    if constexpr (requires { S::positional_minimum; }) minimum = S::positional_minimum;
    if (n.items.size() < minimum)
      return invalid_length(n.items.size(), expectation_with_count(form, S::name, count), n);
    if (n.items.size() > count) return invalid_length(n.items.size(), "fewer elements in array", n);
    ReadStatus r;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((r && I < n.items.size() ? (r = detail::read_member(std::get<I>(fields), n.items[I], out),
                                   true)
                                : false),
       ...);
    }(std::make_index_sequence<count>{});
    if (!r) return r;
    return detail::run_check<T, S>(out, n);
  }

  return invalid_type(n, expectation_text(form, S::name));
}

// Writes the members of a record into the object already open on w, in declaration order; for
// records that stand beside a tag key in one object.
template <HasRecordSchema T>
void write_record_members(JsonWriter& w, const T& value) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              const auto& member = value.*(F::pointer);
              if constexpr (requires { member.has_value(); }) {
                if (f.presence == Presence::Omitted && !member.has_value()) return;
              }
              // A codec may leave out a value it has no text for (an empty run name ...).
              if constexpr (requires { F::codec::omitted(member); }) {
                if (f.presence == Presence::Omitted && F::codec::omitted(member)) return;
              }
              w.key(f.key);
              F::codec::write(w, member);
            }(),
            ...);
      },
      RecordSchema<T>::fields);
}

template <HasRecordSchema T>
void write_record(JsonWriter& w, const T& value) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              const auto& member = value.*(F::pointer);
              if constexpr (requires { member.has_value(); }) {
                if (f.presence == Presence::Omitted && !member.has_value()) return;
              }
              // A codec may leave out a value it has no text for (an empty run name ...).
              if constexpr (requires { F::codec::omitted(member); }) {
                if (f.presence == Presence::Omitted && F::codec::omitted(member)) return;
              }
              w.key(f.key);
              F::codec::write(w, member);
            }(),
            ...);
      },
      RecordSchema<T>::fields);
  w.end_object();
}

template <HasRecordSchema T>
struct JsonCodec<T> {
  static ReadStatus read(const JsonNode& n, T& out) { return read_record(n, out); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
};

// ---------------------------------------------------------------------------------------
// Entry points

// Reads a value of T from a node; errors carry their offset.
template <class T>
std::expected<T, JsonReadError> read_json_node(const JsonNode& n) {
  T out{};
  auto r = JsonCodec<T>::read(n, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The error text of a read from JSON text: the message and its position.
std::string json_text_error(std::string_view text, const JsonReadError& e);

// Reads T from JSON text (nesting limited, keys in the order written). Errors end in
// " at line L column C".
template <class T>
std::expected<T, std::string> read_json_text(std::string_view text,
                                            JsonParseOptions options = {}) {
  auto node = parse_json_node(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  auto v = read_json_node<T>(*node);
  if (!v) return std::unexpected(json_text_error(text, v.error()));
  return std::move(*v);
}

// Reads T from a value tree (keys in ascending byte order, no position).
template <class T>
std::expected<T, std::string> read_json_value(const nlohmann::json& value) {
  JsonNode node = json_node_from_value(value);
  auto v = read_json_node<T>(node);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}

// Writes T through a sink; fails only when the sink refuses a write.
template <class T>
IoResult<void> write_json(JsonSink& sink, const T& value, bool pretty = false) {
  JsonWriter w(sink, pretty);
  JsonCodec<T>::write(w, value);
  return w.status();
}

template <class T>
std::string write_json_text(const T& value, bool pretty = false) {
  std::string out;
  StringSink sink(out);
  (void)write_json(sink, value, pretty);
  return out;
}

// The value tree of T (its members then sort by bytes).
template <class T>
nlohmann::json to_json_value(const T& value) {
  return *parse_json_value(write_json_text(value));
}

}  // namespace common
