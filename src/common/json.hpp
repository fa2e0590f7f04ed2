// The strict JSON layer: a reader on top of nlohmann-json's SAX interface that refuses
// duplicate members, integers that do not fit 64 bits, numbers that overflow and nesting
// deeper than the limit, and keeps every member in the order written with its byte position
// for error messages; and a streaming writer that emits members in the order it is given them
// through a sink that may refuse a write (the bounded sinks stop a document at its bound).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace common {

inline constexpr std::size_t kJsonNestingLimit = 128;
inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

enum class JsonKind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

// One parsed JSON value. Objects keep their members in the order written, duplicates
// included, so that record readers can report the first duplicate where it occurs; a
// document read as a generic value refuses duplicates instead. Offsets count bytes from the
// start of the text (kNoOffset for values converted from a value tree).
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;     // Signed: always negative
  std::uint64_t unsigned_value = 0;  // Unsigned: every non-negative integer
  double float_value = 0;            // Float
  std::string text;                  // String: the value; Float: the number as written
  std::vector<JsonNode> items;       // Array: elements; Object: member values
  std::vector<std::string> keys;     // Object: member keys, parallel to items
  std::vector<std::size_t> key_ends; // Object: offset just after each key
  std::size_t start = kNoOffset;     // offset of the first byte of the value
  std::size_t end = kNoOffset;       // offset just after the value

  bool is_object() const { return kind == JsonKind::Object; }
  bool is_array() const { return kind == JsonKind::Array; }
  bool is_string() const { return kind == JsonKind::String; }
  bool is_null() const { return kind == JsonKind::Null; }
  bool is_integer() const { return kind == JsonKind::Signed || kind == JsonKind::Unsigned; }
  // The first member with this key, or nullptr.
  const JsonNode* find(std::string_view key) const;
};

struct JsonParseOptions {
  std::size_t max_depth = kJsonNestingLimit;
  bool refuse_duplicate_keys = false;
};

// Parses a whole JSON text. Errors read "<what> at line L column C".
std::expected<JsonNode, std::string> parse_json_node(std::string_view text,
                                                     JsonParseOptions options = {});
// Parses a whole JSON text into a value tree (members sorted by bytes), refusing duplicates.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);
// Converts a value tree into a node; members come in ascending byte order, with no offsets.
JsonNode json_node_from_value(const nlohmann::json& value);
nlohmann::json json_value_from_node(const JsonNode& node);

// "at line L column C" for a byte offset into text (column of the last byte consumed).
std::string json_position_suffix(std::string_view text, std::size_t offset);

// How serde-style messages describe a found value: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_found(const JsonNode& node);

// ---------------------------------------------------------------------------------------
// Output

// Where JSON text goes. A write either takes all of its bytes or fails and takes none.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
  // A sink that takes every write whole into a string hands that string out, so a writer
  // appends to it directly rather than through write_all.
  virtual std::string* unbounded_string() { return nullptr; }
};

// An unbounded sink appending to a string it does not own.
class StringSink final : public JsonSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  IoResult<void> write_all(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  std::string* unbounded_string() override { return &out_; }

 private:
  std::string& out_;
};

// Appends the JSON string form of text (quotes included): escapes the quote, the
// backslash and control characters, \u00XX in lower case for those without a short form.
void append_json_string(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

// A streaming writer, compact or indented by two spaces. Commas and colons are placed
// for the caller. After the first refused write every later call does nothing and
// status() keeps that error.
class JsonWriter {
 public:
  explicit JsonWriter(JsonSink& sink, bool pretty = false);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& f64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Writes already serialised JSON as one value.
  JsonWriter& raw_value(std::string_view json);
  // Writes a value tree (its members in ascending byte order).
  JsonWriter& value(const nlohmann::json& v);

  bool pretty() const { return pretty_; }
  // Nesting depth of the containers opened and not yet closed.
  std::size_t depth() const { return depth_; }
  // True when the innermost open container already holds a member or element.
  bool has_members() const { return depth_ > 0 && level(depth_ - 1).count > 0; }
  const IoResult<void>& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  struct Level {
    bool object;
    std::size_t count;
  };
  // Records nest a few levels deep and their keys and values are short, so the nesting stack
  // and the text of one token live in the writer itself: writing a record allocates nothing.
  // Deeper nesting and longer tokens spill to the heap.
  static constexpr std::size_t kInlineDepth = 16;
  static constexpr std::size_t kInlineTokenBytes = 256;
  friend class JsonTokenText;

  Level& level(std::size_t index) {
    return index < kInlineDepth ? inline_levels_[index] : deep_levels_[index - kInlineDepth];
  }
  const Level& level(std::size_t index) const {
    return index < kInlineDepth ? inline_levels_[index] : deep_levels_[index - kInlineDepth];
  }
  void push_level(bool object);
  bool pop_level();  // whether the closed container held anything
  void before_value();
  void emit(std::string_view bytes);
  void newline_indent(std::size_t depth);

  JsonSink& sink_;
  std::string* direct_;  // the sink's string when it takes every write
  bool pretty_;
  bool after_key_ = false;
  std::size_t depth_ = 0;
  std::array<Level, kInlineDepth> inline_levels_;
  std::vector<Level> deep_levels_;
  IoResult<void> status_;
  std::array<char, kInlineTokenBytes> token_;
  std::string long_token_;
};

// Compact JSON text of a value tree, members in ascending byte order.
std::string dump_json_value(const nlohmann::json& value);

}  // namespace common
