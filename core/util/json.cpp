#include "core/util/json.hpp"

#include <algorithm>
#include <charconv>
#include <set>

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

void append_escaped(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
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
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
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
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return true;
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

// Builds the DOM like nlohmann's own SAX parser and stops at the first key given twice in one
// object. Objects are small, so a short list per level beats a set.
class StrictDomBuilder {
 public:
  StrictDomBuilder(Json& root, std::initializer_list<std::string_view> lenient)
      : dom_(root, /*allow_exceptions=*/false), lenient_(lenient) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // A member object of the root object named in `lenient_` may repeat keys.
    bool lenient = depth_ == 1 && keys_.size() == 1 &&
                   std::find(lenient_.begin(), lenient_.end(), root_key_) != lenient_.end();
    ++depth_;
    keys_.emplace_back();
    lenient_levels_.push_back(lenient);
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    auto& seen = keys_.back();
    if (keys_.size() == 1) root_key_ = k;
    if (!lenient_levels_.back()) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
      seen.push_back(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    lenient_levels_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::initializer_list<std::string_view> lenient_;
  std::vector<std::vector<std::string>> keys_;
  std::vector<bool> lenient_levels_;
  std::string root_key_;
  int depth_ = 0;
};

Result<Json> parse_slow_with_positions(std::string_view text, std::initializer_list<std::string_view> lenient);

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, {}); }

Result<Json> parse(std::string_view text, std::initializer_list<std::string_view> maps_allowing_repeats) {
  // The fast pass reads contiguous memory; any failure is read again by the slower pass that
  // tracks positions, so the message names the line and column.
  Json value;
  StrictDomBuilder builder(value, maps_allowing_repeats);
  if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false)) {
    return value;
  }
  return parse_slow_with_positions(text, maps_allowing_repeats);
}

namespace {

Result<Json> parse_slow_with_positions(std::string_view text, std::initializer_list<std::string_view> lenient) {
  const char* furthest = text.data();
  std::vector<std::set<std::string>> keys;
  std::vector<bool> lenient_levels;
  std::string root_key;
  std::string duplicate;
  std::size_t duplicate_at = 0;

  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        lenient_levels.push_back(depth == 1 && keys.size() == 1 &&
                                 std::find(lenient.begin(), lenient.end(), root_key) != lenient.end());
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        if (!lenient_levels.empty()) lenient_levels.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (keys.size() == 1) root_key = key;
        if (!lenient_levels.empty() && lenient_levels.back()) break;
        if (!keys.empty() && !keys.back().insert(key).second && duplicate.empty()) {
          duplicate = key;
          duplicate_at = static_cast<std::size_t>(furthest - text.data());
        }
        break;
      }
      default: break;
    }
    return true;
  };

  CountingIterator first{text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), nullptr};
  Json value;
  try {
    value = Json::parse(first, last, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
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
    std::string reason = what.starts_with("[json.exception.") && close != std::string::npos ? what.substr(close + 2) : what;
    auto [line, column] = line_column(text, static_cast<std::size_t>(furthest - text.data()));
    return std::unexpected(fmt::format("{} at line {} column {}", reason, line, column));
  }
  if (!duplicate.empty()) {
    auto [line, column] = line_column(text, duplicate_at);
    return std::unexpected(fmt::format("duplicate field `{}` at line {} column {}", duplicate, line, column));
  }
  return value;
}

}  // namespace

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
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case Json::value_t::string: return fmt::format("string \"{}\"", text::echo(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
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
