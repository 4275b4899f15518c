#include "core/util/json.hpp"

#include <algorithm>
#include <charconv>

#include "core/util/text.hpp"

namespace kb::json {

namespace {

// Iterator over the input text that publishes how far the parser has read, so the parser
// callback can give positions for duplicate keys.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (furthest && p > *furthest) *furthest = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Marks a binary value as text the writer copies verbatim (see raw_text).
constexpr std::uint8_t kRawTextSubtype = 0x6b;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters go in at once.
    std::size_t run = i;
    while (run < s.size() && !needs_escape(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    auto c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.push_back('"');
}

bool write_value(std::string& out, const Json& v, int indent, int depth, bool sorted) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += format_double(d);
      }
      return true;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!text::valid_utf8(s)) return false;
      append_escaped(out, s);
      return true;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        if (!write_value(out, item, indent, depth + 1, sorted)) return false;
      }
      if (indent) newline(depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out.push_back('{');
      std::vector<Json::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      // std::string compares bytes as unsigned char: ascending byte order.
      if (sorted)
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      bool first = true;
      for (const auto& it : members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        if (!text::valid_utf8(it.key())) return false;
        append_escaped(out, it.key());
        out += indent ? ": " : ":";
        if (!write_value(out, it.value(), indent, depth + 1, sorted)) return false;
      }
      if (indent) newline(depth);
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == kRawTextSubtype) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        out += "null";
      }
      return true;
    }
    case Json::value_t::discarded:
      out += "null";
      return true;
  }
  return true;
}

Result<std::string> dump(const Json& value, int indent, bool sorted = false) {
  std::string out;
  if (!write_value(out, value, indent, 0, sorted)) {
    return std::unexpected(std::string("failed to write JSON: string is not valid UTF-8"));
  }
  return out;
}

}  // namespace

namespace {

// Builds the DOM like nlohmann's own SAX parser, except that a key is appended to its object
// without looking for an earlier one: a repeated key stays, in text order, for the record reader
// to judge, and building an object costs no search per key. Inside the object values of the
// top-level members named in `lenient` (maps keyed by id) a repeated key replaces the earlier
// value instead.
class DomBuilder {
 public:
  DomBuilder(Json& root, std::initializer_list<std::string_view> lenient) : root_(root), lenient_(lenient) {}
  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(Json::number_integer_t v) { return place(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(v); }
  bool string(Json::string_t& v) { return place(std::move(v)); }
  bool binary(Json::binary_t& v) { return place(std::move(v)); }
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    bool lenient = stack_.size() == 1 && stack_.back()->is_object() &&
                   std::find(lenient_.begin(), lenient_.end(), root_key_) != lenient_.end();
    place(Json::value_t::object);
    stack_.push_back(last_);
    lenient_levels_.push_back(lenient);
    return true;
  }
  bool key(Json::string_t& k) {
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    if (stack_.size() == 1) root_key_ = k;
    if (lenient_levels_.back()) {
      if (auto it = object.find(k); it != object.end()) {
        element_ = &it->second;
        return true;
      }
    }
    auto& entries = static_cast<Json::object_t::Container&>(object);
    entries.emplace_back(std::move(k), nullptr);
    element_ = &entries.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    lenient_levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    place(Json::value_t::array);
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  bool exceeded_depth = false;

 private:
  bool too_deep() {
    exceeded_depth = true;
    return false;
  }
  template <class V>
  bool place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      auto& items = stack_.back()->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      last_ = &items.back();
    } else {
      *element_ = Json(std::forward<V>(v));
      last_ = element_;
    }
    return true;
  }

  Json& root_;
  std::initializer_list<std::string_view> lenient_;
  std::vector<bool> lenient_levels_;
  std::string root_key_;
  std::vector<Json*> stack_;
  Json* element_ = nullptr;
  Json* last_ = nullptr;
};

Result<Json> parse_slow_with_positions(std::string_view text);

// The error of a text nested deeper than kMaxDepth, at the bracket that opens one level too
// many. The text up to there parsed, so brackets are counted outside strings only.
std::unexpected<std::string> too_deep_error(std::string_view text) {
  std::size_t depth = 0;
  std::size_t at = text.size();
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        at = i;
        break;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  auto [line, column] = line_column(text, at + 1);
  return std::unexpected(fmt::format("nesting deeper than {} levels at line {} column {}", kMaxDepth, line, column));
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, {}); }

Result<Json> parse(std::string_view text, std::initializer_list<std::string_view> maps_allowing_repeats) {
  // The fast pass reads contiguous memory; any failure is read again by the slower pass that
  // tracks positions, so the message names the line and column.
  Json value;
  DomBuilder builder(value, maps_allowing_repeats);
  if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false)) {
    return value;
  }
  // The slower pass has no depth limit: a text refused for its depth is answered here.
  if (builder.exceeded_depth) return too_deep_error(text);
  return parse_slow_with_positions(text);
}

namespace {

Result<Json> parse_slow_with_positions(std::string_view text) {
  const char* furthest = text.data();
  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), &furthest};
  try {
    // Only reached for a text the fast pass refused: this pass exists for the message.
    return Json::parse(first, last, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error& e) {
    // nlohmann's message reads "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
    // keep the reason and give the position our way.
    std::string what = e.what();
    auto colon = what.find(": ", what.find("parse error"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    auto [line, column] = line_column(text, at + 1);
    return std::unexpected(fmt::format("{} at line {} column {}", reason, line, column));
  } catch (const Json::exception& e) {
    // Everything else the library throws (a number beyond double range is out_of_range 406)
    // is a reading error too, never an escape that ends the process.
    std::string what = e.what();
    auto close = what.find("] ");
    std::string reason =
        what.starts_with("[json.exception.") && close != std::string::npos ? what.substr(close + 2) : what;
    auto [line, column] = line_column(text, static_cast<std::size_t>(furthest - text.data()));
    return std::unexpected(fmt::format("{} at line {} column {}", reason, line, column));
  }
}

// Walks a text that parsed and stops at the first repeat of `key` within one object, noting how
// far the text had been read then (just past the repeated key).
class RepeatFinder {
 public:
  RepeatFinder(std::string_view key, const char* const* furthest) : key_(key), furthest_(furthest) {}
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    seen_.push_back(false);
    return true;
  }
  bool key(Json::string_t& k) {
    if (k != key_) return true;
    if (seen_.back()) {
      at = *furthest_;
      return false;
    }
    seen_.back() = true;
    return true;
  }
  bool end_object() {
    seen_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  const char* at = nullptr;

 private:
  std::string_view key_;
  const char* const* furthest_;
  std::vector<bool> seen_;
};

}  // namespace

Result<const Json*> find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, value] : object.get_ref<const Json::object_t&>()) {
    if (k != key) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", key));
    found = &value;
  }
  return found;
}

std::string with_position(std::string_view text, std::string error) {
  constexpr std::string_view prefix = "duplicate field `";
  if (!error.starts_with(prefix) || !error.ends_with('`')) return error;
  std::string_view key = std::string_view(error).substr(prefix.size(), error.size() - prefix.size() - 1);
  const char* furthest = text.data();
  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), nullptr};
  RepeatFinder finder(key, &furthest);
  try {
    Json::sax_parse(first, last, &finder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (...) {
    return error;
  }
  if (!finder.at) return error;
  auto [line, column] = line_column(text, static_cast<std::size_t>(finder.at - text.data()));
  return fmt::format("{} at line {} column {}", error, line, column);
}

bool append_string(std::string& out, std::string_view s) {
  if (!text::valid_utf8(s)) return false;
  append_escaped(out, s);
  return true;
}

Json raw_text(std::string text) {
  // Copied as bytes in one block (an element-wise copy of a long answer shows in its time).
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), kRawTextSubtype);
}

Result<std::string> dump_compact(const Json& value, KeyOrder order) {
  return dump(value, 0, order == KeyOrder::sorted);
}
Result<std::string> dump_pretty(const Json& value) { return dump(value, 2); }

std::string format_double(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  // to_chars writes exponents as "e-05" / "e+21"; shorten to "e-5" / "e21".
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

double float_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case Json::value_t::string:
      return fmt::format("string \"{}\"", text::echo(v.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string unknown_variant(std::string_view text, const std::string_view* ids, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", ids[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", text::echo(text), list);
}

}  // namespace kb::json
