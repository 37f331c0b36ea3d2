// Typed record reading: every record reader of the system is a short
// declarative list of fields over the JSON reader.
//
//   struct Attestation { std::string attestation_id; std::optional<double> weight;
//                        UtcTime asserted_at; std::string cohort_scope; ... };
//
//   template <> struct orvim::json::RecordTraits<Attestation> {
//     static constexpr std::string_view name = "Attestation";
//     static constexpr auto fields = std::tuple{
//         field::required("attestation_id", &Attestation::attestation_id),
//         field::optional("weight", &Attestation::weight),
//         field::required("asserted_at", &Attestation::asserted_at),
//         field::defaulted("cohort_scope", &Attestation::cohort_scope, [] { return std::string("federation"); }),
//     };
//   };
//
//   Result<Attestation, JsonError> a = json::read_record<Attestation>(text);
//
// The rules every reader follows (one contract for all records):
//   1. A record is an object (keys in any order, matched byte for byte; an
//      unknown key's value is skipped, uncounted against the nesting limit)
//      or an array of the values in declaration order. Anything else:
//      "invalid type: {found}, expected struct {Name}".
//   2. Object form: a known key seen twice fails with "duplicate field `k`"
//      as soon as the repeat is read; after '}' the absent keys are settled
//      in declaration order, the first absent required key failing with
//      "missing field `k`". A record whose traits hold `missing_order` (an
//      std::array of field indexes) reports the first absent required key
//      in that order instead.
//   3. Array form: when the array ends early, defaulted and optional fields
//      take their defaults; the first remaining required (or nullable) field
//      fails with "invalid length {its position}, expected struct {Name} with
//      {N} element(s)". Extra elements: "trailing comma" / "trailing
//      characters".
//   4. Presence: required; optional (std::optional member: absent or null
//      gives none); nullable (the same, but the array form must hold it);
//      defaulted (absent gives the default; a present null is read by the
//      kind, so refused unless the kind takes null).
//   5. Value kinds (FieldReader<T>, expected text in messages): std::string
//      "a string", bool "a boolean", u8/u16/u32/u64 and signed peers
//      ("u8"... "i64"), double "f64", json::Value (any value; objects sorted
//      by key bytes, a repeated key keeping the last value), std::vector<T>
//      "a sequence" (a byte list is std::vector<std::uint8_t>), UtcTime
//      "an RFC 3339 formatted date and time string", Usize "usize",
//      Base64Bytes (a string of standard padded base64), EnumName<E> (a
//      string naming a variant: "unknown variant `x`, expected one of ..."),
//      and nested records "struct {Name}".
//   6. Every failure carries the position where reading stopped; the first
//      failure in reading order wins.
//
// `read_record_from_value` reads the same records from an already parsed
// tree, with the messages of a tree reader (no position, "fewer elements in
// array" for an array that is too long, "string or map" and "map with a
// single key" for enumerations).
//
// Writing: `record_to_value` gives the object form (every field, in
// declaration order; none as null, except that a defaulted std::optional
// field holding none is left out; timestamps as RFC 3339 text in UTC with
// "Z" and 0, 3, 6 or 9 fraction digits; bytes as arrays of integers; base64
// as text; enumerations by name); `write_record` its compact text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"

namespace orvim::json {

// Specialise for each record type: `name` and `fields` (a tuple of field::*).
template <class R>
struct RecordTraits;

template <class R, class = void>
struct is_record : std::false_type {};
template <class R>
struct is_record<R, std::void_t<decltype(RecordTraits<R>::fields)>> : std::true_type {};

// ---------------------------------------------------------------------------
// Value kinds with no C++ type of their own

// An unsigned machine word; read like u64 but named "usize" in messages.
struct Usize {
  std::uint64_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};

// Bytes written as standard base64 text with padding.
struct Base64Bytes {
  Bytes bytes;
  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};

// Variant names of an enumeration read from its name. Specialise
// `EnumNames<E>` with `static constexpr std::string_view names[]` in the
// order of E's enumerators 0, 1, 2...
template <class E>
struct EnumNames;

// ---------------------------------------------------------------------------
// Building blocks (record.cpp); each reads one value at the cursor.

namespace detail {

struct IntRange {
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
  std::string_view expected;
};

Result<void, JsonError> read_string(Reader& r, std::string& out);
Result<void, JsonError> read_bool(Reader& r, bool& out);
// On success `out_u` / `out_i` hold the value (the one matching is_signed).
Result<void, JsonError> read_integer(Reader& r, const IntRange& range, std::uint64_t& out_u, std::int64_t& out_i);
Result<void, JsonError> read_f64(Reader& r, double& out);
Result<void, JsonError> read_json_value(Reader& r, Value& out);
Result<void, JsonError> read_timestamp(Reader& r, UtcTime& out);
Result<void, JsonError> read_base64(Reader& r, Bytes& out);
Result<void, JsonError> read_enum(Reader& r, std::span<const std::string_view> names, std::size_t& out_index);

// Sequences: begin_seq reads up to and including '[' (false: not an array,
// error returned); end_seq_checked consumes ']' after the elements.
Result<void, JsonError> begin_seq(Reader& r, std::string_view expected);
Result<void, JsonError> finish_seq(Reader& r, Result<void, JsonError> body);

// Records: open_struct consumes '{' or '[' and tells which (true = object);
// finish_struct consumes the closing bracket after the body and returns the
// body's error (with the reader's position) or the closing error.
Result<bool, JsonError> open_struct(Reader& r, std::string_view name);
Result<void, JsonError> finish_struct(Reader& r, bool object_form, Result<void, JsonError> body);

JsonError duplicate_field(std::string_view name);
JsonError missing_field(std::string_view name);
JsonError invalid_length(std::size_t index, std::string_view name, std::size_t num_fields);

// Tree-side building blocks (positionless messages).
std::string describe_value(const Value& v);
JsonError invalid_type(const Value& v, std::string_view expected);
Result<void, JsonError> string_from_value(const Value& v, std::string& out);
Result<void, JsonError> bool_from_value(const Value& v, bool& out);
Result<void, JsonError> integer_from_value(const Value& v, const IntRange& range, std::uint64_t& out_u, std::int64_t& out_i);
Result<void, JsonError> f64_from_value(const Value& v, double& out);
Result<void, JsonError> timestamp_from_value(const Value& v, UtcTime& out);
Result<void, JsonError> base64_from_value(const Value& v, Bytes& out);
Result<void, JsonError> enum_from_value(const Value& v, std::span<const std::string_view> names, std::size_t& out_index);

}  // namespace detail

// ---------------------------------------------------------------------------
// FieldReader<T>: how one JSON value becomes a T. `read` reads from the
// text at the cursor; `from_value` from a tree.

template <class T, class = void>
struct FieldReader;

template <>
struct FieldReader<std::string> {
  static Result<void, JsonError> read(Reader& r, std::string& out) { return detail::read_string(r, out); }
  static Result<void, JsonError> from_value(const Value& v, std::string& out) { return detail::string_from_value(v, out); }
};

template <>
struct FieldReader<bool> {
  static Result<void, JsonError> read(Reader& r, bool& out) { return detail::read_bool(r, out); }
  static Result<void, JsonError> from_value(const Value& v, bool& out) { return detail::bool_from_value(v, out); }
};

template <class T>
struct IntegerName;
template <> struct IntegerName<std::uint8_t> { static constexpr std::string_view name = "u8"; };
template <> struct IntegerName<std::uint16_t> { static constexpr std::string_view name = "u16"; };
template <> struct IntegerName<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <> struct IntegerName<std::uint64_t> { static constexpr std::string_view name = "u64"; };
template <> struct IntegerName<std::int8_t> { static constexpr std::string_view name = "i8"; };
template <> struct IntegerName<std::int16_t> { static constexpr std::string_view name = "i16"; };
template <> struct IntegerName<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <> struct IntegerName<std::int64_t> { static constexpr std::string_view name = "i64"; };

template <class T>
constexpr detail::IntRange int_range(std::string_view expected) {
  if constexpr (std::is_signed_v<T>) {
    return {true, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
            static_cast<std::uint64_t>(std::numeric_limits<T>::max()), expected};
  } else {
    return {false, 0, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), expected};
  }
}

template <class T>
struct FieldReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr detail::IntRange kRange = int_range<T>(IntegerName<T>::name);
  static Result<void, JsonError> read(Reader& r, T& out) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    auto res = detail::read_integer(r, kRange, u, i);
    if (res) out = kRange.is_signed ? static_cast<T>(i) : static_cast<T>(u);
    return res;
  }
  static Result<void, JsonError> from_value(const Value& v, T& out) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    auto res = detail::integer_from_value(v, kRange, u, i);
    if (res) out = kRange.is_signed ? static_cast<T>(i) : static_cast<T>(u);
    return res;
  }
};

template <>
struct FieldReader<Usize> {
  static constexpr detail::IntRange kRange{false, 0, ~std::uint64_t{0}, "usize"};
  static Result<void, JsonError> read(Reader& r, Usize& out) {
    std::int64_t unused = 0;
    return detail::read_integer(r, kRange, out.value, unused);
  }
  static Result<void, JsonError> from_value(const Value& v, Usize& out) {
    std::int64_t unused = 0;
    return detail::integer_from_value(v, kRange, out.value, unused);
  }
};

template <>
struct FieldReader<double> {
  static Result<void, JsonError> read(Reader& r, double& out) { return detail::read_f64(r, out); }
  static Result<void, JsonError> from_value(const Value& v, double& out) { return detail::f64_from_value(v, out); }
};

template <>
struct FieldReader<Value> {
  static Result<void, JsonError> read(Reader& r, Value& out) { return detail::read_json_value(r, out); }
  static Result<void, JsonError> from_value(const Value& v, Value& out) {
    out = v;
    sort_keys(out);
    return {};
  }
};

template <>
struct FieldReader<UtcTime> {
  static Result<void, JsonError> read(Reader& r, UtcTime& out) { return detail::read_timestamp(r, out); }
  static Result<void, JsonError> from_value(const Value& v, UtcTime& out) { return detail::timestamp_from_value(v, out); }
};

template <>
struct FieldReader<Base64Bytes> {
  static Result<void, JsonError> read(Reader& r, Base64Bytes& out) { return detail::read_base64(r, out.bytes); }
  static Result<void, JsonError> from_value(const Value& v, Base64Bytes& out) {
    return detail::base64_from_value(v, out.bytes);
  }
};

template <class E>
struct FieldReader<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<void, JsonError> read(Reader& r, E& out) {
    std::size_t idx = 0;
    auto res = detail::read_enum(r, EnumNames<E>::names, idx);
    if (res) out = static_cast<E>(idx);
    return res;
  }
  static Result<void, JsonError> from_value(const Value& v, E& out) {
    std::size_t idx = 0;
    auto res = detail::enum_from_value(v, EnumNames<E>::names, idx);
    if (res) out = static_cast<E>(idx);
    return res;
  }
};

// Lists: "a sequence".
template <class T>
struct FieldReader<std::vector<T>> {
  static Result<void, JsonError> read(Reader& r, std::vector<T>& out) {
    if (auto b = detail::begin_seq(r, "a sequence"); !b) return b;
    out.clear();
    auto body = [&]() -> Result<void, JsonError> {
      bool first = true;
      for (;;) {
        auto more = r.has_next_element(first);
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return {};
        T element{};
        if (auto e = FieldReader<T>::read(r, element); !e) return e;
        out.push_back(std::move(element));
      }
    }();
    return detail::finish_seq(r, std::move(body));
  }
  static Result<void, JsonError> from_value(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return unexpected(detail::invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      T element{};
      if (auto res = FieldReader<T>::from_value(e, element); !res) return res;
      out.push_back(std::move(element));
    }
    return {};
  }
};

// Option semantics: whitespace skipped, a value starting with 'n' must be
// null and gives none, anything else is read by the kind of T.
template <class T>
struct FieldReader<std::optional<T>> {
  static Result<void, JsonError> read(Reader& r, std::optional<T>& out) {
    if (r.parse_whitespace() == 'n') {
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return e;
      out.reset();
      return {};
    }
    T value{};
    if (auto e = FieldReader<T>::read(r, value); !e) return e;
    out = std::move(value);
    return {};
  }
  static Result<void, JsonError> from_value(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto e = FieldReader<T>::from_value(v, value); !e) return e;
    out = std::move(value);
    return {};
  }
};

// Nested records: "struct Name".
template <class R>
Result<void, JsonError> read_record_into(Reader& r, R& out);
template <class R>
Result<void, JsonError> record_from_value_into(const Value& v, R& out);

template <class R>
struct FieldReader<R, std::enable_if_t<is_record<R>::value>> {
  static Result<void, JsonError> read(Reader& r, R& out) { return read_record_into(r, out); }
  static Result<void, JsonError> from_value(const Value& v, R& out) { return record_from_value_into(v, out); }
};

// ---------------------------------------------------------------------------
// Field declarations

enum class Presence : std::uint8_t { required, optional, nullable, defaulted };

struct NoDefault {};

template <class R, class T, class D>
struct FieldSpec {
  std::string_view name;
  T R::*member;
  Presence presence;
  D make_default;
};

namespace field {

// The key must be present.
template <class R, class T>
constexpr FieldSpec<R, T, NoDefault> required(std::string_view name, T R::*member) {
  return {name, member, Presence::required, {}};
}
// std::optional member: absent or null gives none (also when an array form
// ends before it).
template <class R, class T>
constexpr FieldSpec<R, std::optional<T>, NoDefault> optional(std::string_view name, std::optional<T> R::*member) {
  return {name, member, Presence::optional, {}};
}
// std::optional member: absent or null gives none, but an array form must
// hold a value (null included) for it.
template <class R, class T>
constexpr FieldSpec<R, std::optional<T>, NoDefault> nullable(std::string_view name, std::optional<T> R::*member) {
  return {name, member, Presence::nullable, {}};
}
// Absent gives make_default(); present (null included) is read by the kind.
template <class R, class T, class D>
constexpr FieldSpec<R, T, D> defaulted(std::string_view name, T R::*member, D make_default) {
  return {name, member, Presence::defaulted, make_default};
}
// Absent gives T{} (an empty text or list, or none for a std::optional
// member); a present null is refused unless T's kind takes null, and for a
// std::optional member the value inside is read by the kind of its T.
template <class R, class T>
constexpr FieldSpec<R, T, NoDefault> defaulted(std::string_view name, T R::*member) {
  return {name, member, Presence::defaulted, {}};
}

}  // namespace field

namespace detail {

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// Reads a present value into the field.
template <class R, class T, class D>
Result<void, JsonError> read_present(Reader& r, R& out, const FieldSpec<R, T, D>& f) {
  if constexpr (is_std_optional<T>::value) {
    if (f.presence == Presence::defaulted) {
      // Present: the inner kind decides, null is not "none" here.
      typename T::value_type inner{};
      if (auto e = FieldReader<typename T::value_type>::read(r, inner); !e) return e;
      out.*(f.member) = std::move(inner);
      return {};
    }
  }
  return FieldReader<T>::read(r, out.*(f.member));
}

template <class R, class T, class D>
Result<void, JsonError> present_from_value(const Value& v, R& out, const FieldSpec<R, T, D>& f) {
  if constexpr (is_std_optional<T>::value) {
    if (f.presence == Presence::defaulted) {
      typename T::value_type inner{};
      if (auto e = FieldReader<typename T::value_type>::from_value(v, inner); !e) return e;
      out.*(f.member) = std::move(inner);
      return {};
    }
  }
  return FieldReader<T>::from_value(v, out.*(f.member));
}

// Settles an absent field: false when it is required (the caller reports).
template <class R, class T, class D>
bool settle_absent(R& out, const FieldSpec<R, T, D>& f, bool array_form) {
  switch (f.presence) {
    case Presence::required: return false;
    case Presence::nullable:
      if (array_form) return false;
      out.*(f.member) = T{};
      return true;
    case Presence::optional: out.*(f.member) = T{}; return true;
    case Presence::defaulted:
      if constexpr (std::is_same_v<D, NoDefault>) {
        out.*(f.member) = T{};
      } else {
        out.*(f.member) = f.make_default();
      }
      return true;
  }
  return false;
}

template <class R>
constexpr std::size_t num_fields = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;

template <class R, std::size_t... I>
std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
  std::size_t idx = sizeof...(I);
  static_cast<void>(((std::get<I>(RecordTraits<R>::fields).name == key ? (idx = I, true) : false) || ...));
  return idx;
}

template <class R, std::size_t... I>
Result<void, JsonError> read_field_at(Reader& r, R& out, std::size_t idx, std::index_sequence<I...>) {
  Result<void, JsonError> res;
  static_cast<void>(((idx == I ? (res = read_present(r, out, std::get<I>(RecordTraits<R>::fields)), true) : false) || ...));
  return res;
}

template <class R, class = void>
struct has_missing_order : std::false_type {};
template <class R>
struct has_missing_order<R, std::void_t<decltype(RecordTraits<R>::missing_order)>> : std::true_type {};

template <class R, std::size_t... I>
Result<void, JsonError> settle_all(R& out, const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
  Result<void, JsonError> res;
  if constexpr (has_missing_order<R>::value) {
    // Every absent field is settled; the one reported is the first missing
    // required field in the record's own reporting order.
    std::array<bool, sizeof...(I)> missing{};
    static_cast<void>(((missing[I] = !seen[I] && !settle_absent(out, std::get<I>(RecordTraits<R>::fields), false)), ...));
    constexpr std::array<std::string_view, sizeof...(I)> names{std::get<I>(RecordTraits<R>::fields).name...};
    for (std::size_t idx : RecordTraits<R>::missing_order) {
      if (missing[idx]) return unexpected(missing_field(names[idx]));
    }
    return res;
  } else {
    static_cast<void>(((!seen[I] && !settle_absent(out, std::get<I>(RecordTraits<R>::fields), false)
                            ? (res = unexpected(missing_field(std::get<I>(RecordTraits<R>::fields).name)), true)
                            : false) ||
                       ...));
    return res;
  }
}

template <class R>
Result<void, JsonError> read_object_body(Reader& r, R& out) {
  constexpr std::size_t N = num_fields<R>;
  std::array<bool, N> seen{};
  std::string scratch;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(first, scratch, key);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    std::size_t idx = field_index<R>(key, std::make_index_sequence<N>{});
    if (idx < N) {
      if (seen[idx]) return unexpected(duplicate_field(key));
      seen[idx] = true;
      if (auto c = r.parse_object_colon(); !c) return c;
      if (auto e = read_field_at(r, out, idx, std::make_index_sequence<N>{}); !e) return e;
    } else {
      if (auto c = r.parse_object_colon(); !c) return c;
      if (auto e = r.ignore_value(); !e) return e;
    }
  }
  return settle_all(out, seen, std::make_index_sequence<N>{});
}

template <class R, std::size_t I>
Result<void, JsonError> read_array_element(Reader& r, R& out, bool& first, bool& ended) {
  constexpr std::size_t N = num_fields<R>;
  const auto& f = std::get<I>(RecordTraits<R>::fields);
  if (!ended) {
    auto more = r.has_next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (*more) return read_present(r, out, f);
    ended = true;
  }
  if (!settle_absent(out, f, true)) return unexpected(invalid_length(I, RecordTraits<R>::name, N));
  return {};
}

template <class R, std::size_t... I>
Result<void, JsonError> read_array_body(Reader& r, R& out, std::index_sequence<I...>) {
  bool first = true;
  bool ended = false;
  Result<void, JsonError> res;
  static_cast<void>(((res = read_array_element<R, I>(r, out, first, ended), res.has_value()) && ...));
  return res;
}

// Tree side.
template <class R, std::size_t... I>
Result<void, JsonError> object_from_value(const Object& obj, R& out, std::index_sequence<I...>) {
  constexpr std::size_t N = sizeof...(I);
  std::array<bool, N> seen{};
  for (const auto& m : obj) {
    std::size_t idx = field_index<R>(m.key, std::index_sequence<I...>{});
    if (idx >= N) continue;
    if (seen[idx]) return unexpected(duplicate_field(m.key));
    seen[idx] = true;
    Result<void, JsonError> res;
    static_cast<void>(((idx == I ? (res = present_from_value(m.value, out, std::get<I>(RecordTraits<R>::fields)), true) : false) || ...));
    if (!res) return res;
  }
  return settle_all(out, seen, std::index_sequence<I...>{});
}

template <class R, std::size_t I>
Result<void, JsonError> array_element_from_value(const Array& a, R& out) {
  const auto& f = std::get<I>(RecordTraits<R>::fields);
  if (I < a.size()) return present_from_value(a[I], out, f);
  if (!settle_absent(out, f, true)) return unexpected(invalid_length(I, RecordTraits<R>::name, num_fields<R>));
  return {};
}

JsonError fewer_elements(std::size_t len);

template <class R, std::size_t... I>
Result<void, JsonError> array_from_value(const Array& a, R& out, std::index_sequence<I...>) {
  Result<void, JsonError> res;
  static_cast<void>(((res = array_element_from_value<R, I>(a, out), res.has_value()) && ...));
  if (res && a.size() > sizeof...(I)) return unexpected(fewer_elements(a.size()));
  return res;
}

}  // namespace detail

// Reads a record at the cursor into `out` (object or array form).
template <class R>
Result<void, JsonError> read_record_into(Reader& r, R& out) {
  auto form = detail::open_struct(r, RecordTraits<R>::name);
  if (!form) return unexpected(std::move(form.error()));
  Result<void, JsonError> body = *form ? detail::read_object_body(r, out)
                                       : detail::read_array_body(r, out, std::make_index_sequence<detail::num_fields<R>>{});
  return detail::finish_struct(r, *form, std::move(body));
}

// Reads a record from a tree (positionless messages).
template <class R>
Result<void, JsonError> record_from_value_into(const Value& v, R& out) {
  constexpr std::size_t N = detail::num_fields<R>;
  if (v.is_object()) return detail::object_from_value(v.as_object(), out, std::make_index_sequence<N>{});
  if (v.is_array()) return detail::array_from_value(v.as_array(), out, std::make_index_sequence<N>{});
  return unexpected(detail::invalid_type(v, std::string("struct ") + std::string(RecordTraits<R>::name)));
}

// Reads one whole JSON text holding a value of type T (a record, or any
// kind with a FieldReader); whitespace may surround it, nothing else.
template <class T>
Result<T, JsonError> read_record(std::string_view text, std::uint32_t max_depth = kDefaultMaxDepth) {
  Reader r(text, max_depth);
  T out{};
  if (auto e = FieldReader<T>::read(r, out); !e) return unexpected(std::move(e.error()));
  if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
  return out;
}
template <class T>
Result<T, JsonError> read_record(ByteSpan text, std::uint32_t max_depth = kDefaultMaxDepth) {
  return read_record<T>(as_chars(text), max_depth);
}

// As read_record, but values that no field takes are read in full as well
// (Reader::set_checked_skips), so the text is refused for whatever a plain
// parse of it refuses (nesting too deep, a bad escape or UTF-8 sequence)
// wherever that stands, at the cost of building the skipped values.
template <class T>
Result<T, JsonError> read_record_checked(std::string_view text, std::uint32_t max_depth = kDefaultMaxDepth) {
  Reader r(text, max_depth);
  r.set_checked_skips(true);
  T out{};
  if (auto e = FieldReader<T>::read(r, out); !e) return unexpected(std::move(e.error()));
  if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
  return out;
}

template <class T>
Result<T, JsonError> read_record_from_value(const Value& v) {
  T out{};
  if (auto e = FieldReader<T>::from_value(v, out); !e) return unexpected(std::move(e.error()));
  return out;
}

// ---------------------------------------------------------------------------
// Writing

namespace detail {
Value timestamp_to_value(const UtcTime& t);
Value base64_to_value(const Bytes& b);
}  // namespace detail

template <class T, class = void>
struct FieldWriter;

template <>
struct FieldWriter<std::string> {
  static Value to_value(const std::string& v) { return Value::string(v); }
};
template <>
struct FieldWriter<bool> {
  static Value to_value(bool v) { return Value::boolean(v); }
};
template <class T>
struct FieldWriter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::from_i64(static_cast<std::int64_t>(v));
    } else {
      return Value::from_u64(static_cast<std::uint64_t>(v));
    }
  }
};
template <>
struct FieldWriter<Usize> {
  static Value to_value(const Usize& v) { return Value::from_u64(v.value); }
};
template <>
struct FieldWriter<double> {
  static Value to_value(double v) { return Value::from_double(v); }
};
template <>
struct FieldWriter<Value> {
  static Value to_value(const Value& v) { return v; }
};
template <>
struct FieldWriter<UtcTime> {
  static Value to_value(const UtcTime& v) { return detail::timestamp_to_value(v); }
};
template <>
struct FieldWriter<Base64Bytes> {
  static Value to_value(const Base64Bytes& v) { return detail::base64_to_value(v.bytes); }
};
template <class E>
struct FieldWriter<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Value to_value(E v) {
    auto idx = static_cast<std::size_t>(v);
    std::span<const std::string_view> names = EnumNames<E>::names;
    return Value::string(idx < names.size() ? std::string(names[idx]) : std::string());
  }
};
template <class T>
struct FieldWriter<std::vector<T>> {
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(FieldWriter<T>::to_value(e));
    return Value::array(std::move(a));
  }
};
template <class T>
struct FieldWriter<std::optional<T>> {
  static Value to_value(const std::optional<T>& v) { return v ? FieldWriter<T>::to_value(*v) : Value(); }
};

template <class R>
Value record_to_value(const R& rec);

template <class R>
struct FieldWriter<R, std::enable_if_t<is_record<R>::value>> {
  static Value to_value(const R& v) { return record_to_value(v); }
};

// The object form of a record: every field in declaration order.
template <class R>
Value record_to_value(const R& rec) {
  Object obj;
  obj.reserve(detail::num_fields<R>);
  auto write_field = [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if constexpr (detail::is_std_optional<T>::value) {
      // A defaulted optional field reads a present null as an error, so
      // "none" is written by leaving the key out.
      if (f.presence == Presence::defaulted && !(rec.*(f.member))) return;
    }
    obj.push_back(Member{std::string(f.name), FieldWriter<T>::to_value(rec.*(f.member))});
  };
  std::apply([&](const auto&... f) { (write_field(f), ...); }, RecordTraits<R>::fields);
  return Value::object(std::move(obj));
}

// The compact text of any value with a FieldWriter (records included).
template <class T>
std::string write_record(const T& v) {
  return to_compact_string(FieldWriter<T>::to_value(v));
}

}  // namespace orvim::json
