// The one JSON reader and writer of the program.
//
// Reading is strict: a record is an object (unknown keys skipped whatever their value and however
// often they occur, a key the record reads at most once) or an array of its fields in declared
// order; values have exact types. Writing keeps declared field
// order, prints floats in shortest round-trip form with ".0" or an exponent, and never depends on
// the process locale.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kb::json {

using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// ---- text <-> DOM ---------------------------------------------------------------------------

// Arrays and objects nested deeper than this are refused by the reader, so no value it gives
// (and nothing the recursive writer and copies later see) is deeper.
inline constexpr std::size_t kMaxDepth = 512;

// One JSON value surrounded only by white space; syntax errors carry " at line L column C".
// Nesting deeper than kMaxDepth is a reading error too ("nesting deeper than 512 levels").
// A key given twice in one object is kept twice, in text order: whoever reads that key refuses
// it (`find_field`), so a repeated key nobody reads is skipped like any other unknown key.
Result<Json> parse(std::string_view text);
// The same, except that inside the object values of the named top-level members a repeated key
// is allowed and the later value wins (maps keyed by id in settings files).
Result<Json> parse(std::string_view text, std::initializer_list<std::string_view> maps_allowing_repeats);

// How object keys are ordered in written text: as stored (records keep their declared order), or
// in ascending byte order at every level (request bodies and schemas built as generic maps).
enum class KeyOrder { stored, sorted };

// The value of `key` in an object, or null when the key is absent; "duplicate field `key`" when
// the object holds it more than once.
Result<const Json*> find_field(const Json& object, std::string_view key);

// A reading error of a value parsed from `text`, with the position of the fault where the error
// alone can say it: a duplicate field gains " at line L column C" of its second occurrence.
std::string with_position(std::string_view text, std::string error);

// Compact text: no white space. Fails on strings that are not valid UTF-8.
Result<std::string> dump_compact(const Json& value, KeyOrder order = KeyOrder::stored);
// Pretty text: two-space indent, ": " separators, no trailing newline.
Result<std::string> dump_pretty(const Json& value);

// Appends `s` as a JSON string; false (nothing appended) when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view s);

// A value whose compact text is already written, for answers made of many rows in one pass;
// the writer copies the text as it is, so it must be valid compact JSON.
Json raw_text(std::string text);

// Shortest round-trip text of a double, always with ".0" or an exponent ("1.0", "1e-7").
std::string format_double(double value);
// A single-precision value as the double that prints as its shortest float text (0.9f -> 0.9).
double float_as_double(float value);

// Serde-style description of a JSON value for type errors: `string "x"`, "integer `5`", "map" ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// ---- typed reading and writing ---------------------------------------------------------------

// Codec<T> has `static Result<T> read(const Json&)` and `static Json write(const T&)`.
template <class T, class Enable = void>
struct Codec;

template <class T>
Result<T> read(const Json& value) {
  return Codec<T>::read(value);
}
template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

// Reads a whole text as a T (parse + read).
template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto value = Codec<T>::read(*parsed);
  if (!value) return std::unexpected(with_position(text, std::move(value.error())));
  return value;
}

template <>
struct Codec<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static Json write(bool b) { return Json(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return Json(s); }
};

template <>
struct Codec<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
  static Json write(double d) { return Json(d); }
};

template <>
struct Codec<float> {
  static Result<float> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
  static Json write(float f) { return Json(float_as_double(f)); }
};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Integers accept JSON integers only (87.0 is a type error), within the type's range.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>()));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Values built in code (not parsed) may hold a non-negative number as signed.
        if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(i);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));
        return static_cast<T>(i);
      }
    }
    return std::unexpected(invalid_type(v, int_name<T>()));
  }
  static Json write(T n) { return Json(n); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Codec<T>::read(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Json write(const std::vector<T>& items) {
    Json arr = Json::array();
    for (const auto& item : items) arr.push_back(Codec<T>::write(item));
    return arr;
  }
};

template <>
struct Codec<Json> {
  static Result<Json> read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

// ---- records ---------------------------------------------------------------------------------
//
// A record type T declares its fields once:
//
//   template <> struct kb::json::Record<AppState> {
//     static constexpr std::string_view name = "AppState";
//     static constexpr auto fields = std::make_tuple(field("onboarded", &AppState::onboarded));
//   };
//
// `field` takes the default from T{} when the key is absent; `required` fails with
// "missing field `key`".

template <class T>
struct Record;

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  bool required;
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
  Record<T>::name;
};

template <IsRecord T>
struct Codec<T> {
  static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

  static Result<T> read(const Json& v) {
    T out{};
    std::string err;
    if (v.is_object()) {
      std::apply([&](const auto&... f) { (read_key(v, out, f, err) && ...); }, Record<T>::fields);
    } else if (v.is_array()) {
      if (v.size() > count) {
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      }
      std::size_t index = 0;
      std::apply([&](const auto&... f) { (read_index(v, out, f, index++, err) && ...); }, Record<T>::fields);
    } else {
      return std::unexpected(invalid_type(v, fmt::format("struct {}", Record<T>::name)));
    }
    if (!err.empty()) return std::unexpected(err);
    return out;
  }

  static Json write(const T& value) {
    Json obj = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((obj[std::string(f.key)] = Codec<std::decay_t<decltype(value.*(f.member))>>::write(value.*(f.member))), ...);
        },
        Record<T>::fields);
    return obj;
  }

 private:
  template <class F>
  static bool read_key(const Json& v, T& out, const F& f, std::string& err) {
    using M = std::decay_t<decltype(out.*(f.member))>;
    auto found = find_field(v, f.key);
    if (!found) {
      err = std::move(found.error());
      return false;
    }
    if (!*found) {
      if (f.required) {
        err = fmt::format("missing field `{}`", f.key);
        return false;
      }
      return true;
    }
    auto r = Codec<M>::read(**found);
    if (!r) {
      err = r.error();
      return false;
    }
    out.*(f.member) = std::move(*r);
    return true;
  }

  template <class F>
  static bool read_index(const Json& v, T& out, const F& f, std::size_t index, std::string& err) {
    using M = std::decay_t<decltype(out.*(f.member))>;
    if (index >= v.size()) {
      if (f.required) {
        err = fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), Record<T>::name, count);
        return false;
      }
      return true;
    }
    auto r = Codec<M>::read(v[index]);
    if (!r) {
      err = r.error();
      return false;
    }
    out.*(f.member) = std::move(*r);
    return true;
  }
};

// ---- enumerations written as id texts --------------------------------------------------------
//
//   template <> struct kb::json::Enum<Aspect> {
//     static constexpr std::string_view name = "Aspect";
//     static constexpr std::array<std::string_view, 3> ids{"vertical", "square", "landscape"};
//   };
//
// Read from the id text, or from an object with exactly that one key and a null value.

template <class E>
struct Enum;

template <class E>
concept IsEnum = requires {
  Enum<E>::ids;
  Enum<E>::name;
};

std::string unknown_variant(std::string_view text, const std::string_view* ids, std::size_t count);

template <IsEnum E>
struct Codec<E> {
  static Result<E> read(const Json& v) {
    const auto& ids = Enum<E>::ids;
    std::string text;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(fmt::format("invalid value: map, expected map with a single key"));
      text = v.begin().key();
      if (!v.begin().value().is_null()) {
        return std::unexpected(invalid_type(v.begin().value(), "unit variant"));
      }
    } else {
      return std::unexpected(invalid_type(v, "string or map"));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == text) return static_cast<E>(i);
    }
    return std::unexpected(unknown_variant(text, ids.data(), ids.size()));
  }
  static Json write(E e) { return Json(std::string(Enum<E>::ids[static_cast<std::size_t>(e)])); }
};

template <IsEnum E>
std::string_view enum_id(E e) {
  return Enum<E>::ids[static_cast<std::size_t>(e)];
}

}  // namespace kb::json
