// The strict JSON reader and the streaming writer.
//
// Positions: nlohmann's SAX events carry no offsets, so the parser reads through an iterator
// that records how far the lexer has consumed; at each event that is the end of the token
// just read (numbers are followed by one byte of look-ahead, which is stepped back over).
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace common {
namespace {

constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kDuplicateMember = "duplicate member `";
constexpr std::string_view kExpectedValue = "expected value";
// Only space, tab, line feed and carriage return may surround a value; the parser underneath
// would skip a leading byte order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A byte iterator that publishes how many bytes the lexer has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** published) : p_(p), published_(published) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (published_) *published_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** published_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class NodeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  NodeBuilder(std::string_view text, const char** cursor, JsonParseOptions options)
      : text_(text), cursor_(cursor), options_(options) {}

  bool null() override { return scalar(JsonKind::Null, token_end()); }
  bool boolean(bool v) override {
    JsonNode& n = push_scalar(JsonKind::Bool, token_end());
    n.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    std::size_t end = number_end();
    JsonNode& n = push_scalar(v < 0 ? JsonKind::Signed : JsonKind::Unsigned, end);
    if (v < 0)
      n.signed_value = v;
    else
      n.unsigned_value = static_cast<std::uint64_t>(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode& n = push_scalar(JsonKind::Unsigned, number_end());
    n.unsigned_value = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    std::size_t end = number_end();
    // An integer token that did not fit 64 bits, or a number beyond the double range,
    // would only be approximated: refuse it.
    bool integer_token = raw.find_first_of(".eE") == std::string::npos;
    if (integer_token || !std::isfinite(v)) return fail(std::string(kNumberOutOfRange), end);
    JsonNode& n = push_scalar(JsonKind::Float, end);
    n.float_value = v;
    n.text = raw;
    return true;
  }
  bool string(string_t& v) override {
    JsonNode& n = push_scalar(JsonKind::String, consumed());
    n.text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON", consumed()); }

  bool start_object(std::size_t) override { return open(JsonKind::Object); }
  bool key(string_t& k) override {
    std::size_t end = consumed();
    if (options_.refuse_duplicate_keys) {
      // Linear in the members of this object so far: objects of records are small.
      for (std::size_t i = frames_.back().first_key; i < keys_.size(); ++i) {
        if (keys_[i] == k) return fail(fmt::format("{}{}`", kDuplicateMember, k), end);
      }
    }
    keys_.push_back(std::move(k));
    key_ends_.push_back(end);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonKind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error_ && ex.id == 406) {
      // a number beyond the double range
      error_ = fmt::format("{} {}", kNumberOutOfRange, json_position_suffix(text_, position));
    }
    if (!error_) {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>"
      std::string_view what = ex.what();
      if (auto colon = what.find(": "); colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
      error_ = fmt::format("{} {}", what, json_position_suffix(text_, position));
    }
    return false;
  }

  std::expected<JsonNode, std::string> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }
  bool failed() const { return error_.has_value(); }

 private:
  // An open array or object: where it began, and where its finished members begin on the
  // shared stacks below.
  struct Frame {
    JsonKind kind;
    std::size_t start;
    std::size_t first_item;
    std::size_t first_key;
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }
  // Literals end exactly where the lexer stopped.
  std::size_t token_end() const { return consumed(); }
  // The lexer reads one byte past a number (unless the text ended); step back over it.
  std::size_t number_end() const {
    std::size_t end = consumed();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  // The place of the next value: the root, or the next member of the innermost open
  // container. The reference is good until the next value is placed.
  JsonNode& slot() {
    if (frames_.empty()) return root_;
    return items_.emplace_back();
  }
  JsonNode& push_scalar(JsonKind kind, std::size_t end) {
    JsonNode& n = slot();
    n.kind = kind;
    n.end = end;
    n.start = end;
    return n;
  }
  bool scalar(JsonKind kind, std::size_t end) {
    push_scalar(kind, end);
    return true;
  }
  bool open(JsonKind kind) {
    if (frames_.size() >= options_.max_depth) return fail(std::string(kRecursionLimit), consumed());
    frames_.push_back({kind, consumed() - 1, items_.size(), keys_.size()});
    return true;
  }
  // Moves the members of the innermost container off the shared stacks into vectors of
  // exactly their size. Growing each container's own vectors member by member instead costs a
  // chain of reallocations per container, and the freed blocks left behind fragment the heap
  // until allocation time grows faster than the document.
  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    JsonNode container;
    container.kind = frame.kind;
    container.start = frame.start;
    container.end = consumed();
    const auto first_item = items_.begin() + static_cast<std::ptrdiff_t>(frame.first_item);
    container.items.assign(std::make_move_iterator(first_item),
                           std::make_move_iterator(items_.end()));
    items_.erase(first_item, items_.end());
    if (frame.kind == JsonKind::Object) {
      const auto first_key = static_cast<std::ptrdiff_t>(frame.first_key);
      container.keys.assign(std::make_move_iterator(keys_.begin() + first_key),
                            std::make_move_iterator(keys_.end()));
      container.key_ends.assign(key_ends_.begin() + first_key, key_ends_.end());
      keys_.erase(keys_.begin() + first_key, keys_.end());
      key_ends_.erase(key_ends_.begin() + first_key, key_ends_.end());
    }
    slot() = std::move(container);
    return true;
  }
  bool fail(std::string message, std::size_t offset) {
    error_ = fmt::format("{} {}", message, json_position_suffix(text_, offset));
    return false;
  }

  std::string_view text_;
  const char** cursor_;
  JsonParseOptions options_;
  JsonNode root_;
  std::vector<Frame> frames_;
  // Finished members of every open container, innermost last; reused for the whole text, so
  // they grow only to the widest level of the document.
  std::vector<JsonNode> items_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_ends_;
  std::optional<std::string> error_;
};

void node_to_value(const JsonNode& n, nlohmann::json& out) {
  switch (n.kind) {
    case JsonKind::Null:
      out = nullptr;
      break;
    case JsonKind::Bool:
      out = n.boolean;
      break;
    case JsonKind::Signed:
      out = n.signed_value;
      break;
    case JsonKind::Unsigned:
      out = n.unsigned_value;
      break;
    case JsonKind::Float:
      out = n.float_value;
      break;
    case JsonKind::String:
      out = n.text;
      break;
    case JsonKind::Array:
      out = nlohmann::json::array();
      for (const JsonNode& item : n.items) node_to_value(item, out.emplace_back());
      break;
    case JsonKind::Object:
      out = nlohmann::json::object();
      for (std::size_t i = 0; i < n.items.size(); ++i) node_to_value(n.items[i], out[n.keys[i]]);
      break;
  }
}

void value_to_node(const nlohmann::json& v, JsonNode& n) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.kind = JsonKind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = JsonKind::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i < 0) {
        n.kind = JsonKind::Signed;
        n.signed_value = i;
      } else {
        n.kind = JsonKind::Unsigned;
        n.unsigned_value = static_cast<std::uint64_t>(i);
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      n.kind = JsonKind::Unsigned;
      n.unsigned_value = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = JsonKind::Float;
      n.float_value = v.get<double>();
      n.text = v.dump();
      break;
    case nlohmann::json::value_t::string:
      n.kind = JsonKind::String;
      n.text = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = JsonKind::Array;
      n.items.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) value_to_node(v[i], n.items[i]);
      break;
    case nlohmann::json::value_t::object:
      n.kind = JsonKind::Object;
      n.items.reserve(v.size());
      n.keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.keys.push_back(it.key());
        n.key_ends.push_back(kNoOffset);
        value_to_node(it.value(), n.items.emplace_back());
      }
      break;
    case nlohmann::json::value_t::binary:
      n.kind = JsonKind::Null;
      break;
  }
}

}  // namespace

const JsonNode* JsonNode::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::expected<JsonNode, std::string> parse_json_node(std::string_view text,
                                                     JsonParseOptions options) {
  if (text.starts_with(kByteOrderMark))
    return std::unexpected(fmt::format("{} {}", kExpectedValue, json_position_suffix(text, 1)));
  const char* cursor = text.data();
  NodeBuilder builder(text, &cursor, options);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), nullptr);
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true,
                            false);
  return std::move(builder).result();
}

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
  JsonParseOptions options;
  options.refuse_duplicate_keys = true;
  auto node = parse_json_node(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return json_value_from_node(*node);
}

JsonNode json_node_from_value(const nlohmann::json& value) {
  JsonNode n;
  value_to_node(value, n);
  return n;
}

nlohmann::json json_value_from_node(const JsonNode& node) {
  nlohmann::json out;
  node_to_value(node, out);
  return out;
}

std::string json_position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, offset - line_start);
}

std::string describe_json_found(const JsonNode& n) {
  switch (n.kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::Signed:
      return fmt::format("integer `{}`", n.signed_value);
    case JsonKind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_value);
    case JsonKind::Float:
      return fmt::format("floating point `{}`", n.text);
    case JsonKind::String:
      return "string " + debug_quote(n.text);
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------
// Output

namespace {

// Escapes text between quotes into any target with append(const char*, size_t) and
// push_back(char).
// Bytes from `from` that need no escape: a control character, the quote and the backslash end
// the run. Sixteen bytes at a time where SSE2 is there, since most text has nothing to escape.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i special = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

template <class Out>
void escape_json_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { escape_json_string(out, text); }

// The text of one token, kept in the writer's inline buffer and moved to its heap string only
// when it outgrows that buffer; the sink then takes the token in one write.
class JsonTokenText {
 public:
  explicit JsonTokenText(JsonWriter& w) : w_(w) {}
  void append(const char* bytes, std::size_t n) {
    if (!spilled_ && n <= w_.token_.size() - used_) {
      std::memcpy(w_.token_.data() + used_, bytes, n);
      used_ += n;
      return;
    }
    if (!spilled_) {
      w_.long_token_.assign(w_.token_.data(), used_);
      spilled_ = true;
    }
    w_.long_token_.append(bytes, n);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { append(&c, 1); }
  std::string_view view() const {
    return spilled_ ? std::string_view(w_.long_token_) : std::string_view(w_.token_.data(), used_);
  }

 private:
  JsonWriter& w_;
  std::size_t used_ = 0;
  bool spilled_ = false;
};

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

JsonWriter::JsonWriter(JsonSink& sink, bool pretty)
    : sink_(sink), direct_(sink.unbounded_string()), pretty_(pretty) {}

void JsonWriter::emit(std::string_view bytes) {
  if (direct_) {
    direct_->append(bytes);
    return;
  }
  if (!status_ || bytes.empty()) return;
  auto r = sink_.write_all(bytes);
  if (!r) status_ = std::move(r);
}

void JsonWriter::newline_indent(std::size_t depth) {
  JsonTokenText text(*this);
  text.push_back('\n');
  for (std::size_t i = 0; i < depth; ++i) text.append("  ", 2);
  emit(text.view());
}

void JsonWriter::push_level(bool object) {
  if (depth_ < kInlineDepth) {
    inline_levels_[depth_] = {object, 0};
  } else {
    deep_levels_.push_back({object, 0});
  }
  ++depth_;
}

bool JsonWriter::pop_level() {
  if (depth_ == 0) return false;
  bool had = level(depth_ - 1).count > 0;
  if (depth_ > kInlineDepth) deep_levels_.pop_back();
  --depth_;
  return had;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  Level& current = level(depth_ - 1);
  if (current.count > 0) emit(",");
  if (pretty_) newline_indent(depth_);
  ++current.count;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  emit("{");
  push_level(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  bool had = pop_level();
  if (pretty_ && had) newline_indent(depth_);
  emit("}");
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  emit("[");
  push_level(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool had = pop_level();
  if (pretty_ && had) newline_indent(depth_);
  emit("]");
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  if (direct_) {
    escape_json_string(*direct_, name);
    direct_->append(pretty_ ? std::string_view(": ") : std::string_view(":"));
  } else {
    JsonTokenText text(*this);
    escape_json_string(text, name);
    text.append(pretty_ ? std::string_view(": ") : std::string_view(":"));
    emit(text.view());
  }
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  if (direct_) {
    escape_json_string(*direct_, value);
  } else {
    JsonTokenText text(*this);
    escape_json_string(text, value);
    emit(text.view());
  }
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  emit(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  before_value();
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  emit(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  // Shortest text that reads back to the same double; integral values keep a ".0".
  char buffer[32];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
  if (text.find_first_of(".eE") == std::string_view::npos) {
    char integral[34];
    std::memcpy(integral, text.data(), text.size());
    std::memcpy(integral + text.size(), ".0", 2);
    emit(std::string_view(integral, text.size() + 2));
  } else {
    emit(text);
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  emit(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  emit("null");
  return *this;
}

JsonWriter& JsonWriter::raw_value(std::string_view json) {
  before_value();
  emit(json);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return null();
    case nlohmann::json::value_t::boolean:
      return boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return i64(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return f64(v.get<double>());
    case nlohmann::json::value_t::string:
      return string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      return end_array();
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
  }
  return *this;
}

std::string dump_json_value(const nlohmann::json& value) {
  std::string out;
  StringSink sink(out);
  JsonWriter(sink).value(value);
  return out;
}

}  // namespace common
