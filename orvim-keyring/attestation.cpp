// Readers of the platform attestation records; see attestation.hpp.
//
// Every record reader is one table of keys (declaration order, required or
// optional) and one function that reads field i from a JSON value; the
// shared `read_record` walks either form and applies the duplicate,
// missing-field and length rules.
#include "orvim-keyring/attestation.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace orvim::keyring {
namespace {

using json::Kind;
using json::Value;

// Readers further up hand an inner error on unchanged, so a message names the fault but not the
// path of fields that led to it.
JsonError fail(std::string message) { return JsonError::custom(std::move(message)); }

// How a message names the JSON value it met.
std::string describe(const Value& v) {
  // Booleans and strings are shown with their value, the other kinds by kind alone, so a long
  // array or object does not end up in the message.
  switch (v.kind()) {
    case Kind::null: return "unit value";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number: return "number";
    case Kind::string: {
      std::string out = "string ";
      json::append_debug_quoted(v.as_string(), out);
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  // Reached only if kind() yields something outside the enumerators; it keeps a return on each
  // path.
  return "unit value";
}

JsonError invalid_type(const Value& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

using Err = std::unexpected<JsonError>;

// Nothing is converted: a number or null in a text field is an invalid type, while an empty string
// passes.
Result<std::string, JsonError> read_text(const Value& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.as_string();
}

// Strict as well: 0, 1 and the string "true" are refused.
Result<bool, JsonError> read_bool(const Value& v) {
  if (!v.is_bool()) return Err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

// A plain decimal integer within `max`; anything else is "invalid number".
Result<std::uint64_t, JsonError> read_uint(const Value& v, std::uint64_t max, std::string_view expected) {
  // `expected` is used only for a value that is not a number; a number of the wrong form or size
  // gets the shorter text.
  if (!v.is_number()) return Err(invalid_type(v, expected));
  const std::string_view text = v.number_text();
  if (text.empty()) return Err(fail("invalid number"));
  std::uint64_t n = 0;
  for (char c : text) {
    // Works on the number's own text, so a sign, a fraction or an exponent is refused here: -1,
    // 1.0 and 1e2 all fail, even where the value would fit.
    if (c < '0' || c > '9') return Err(fail("invalid number"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap even when max is the largest 64-bit value. With
    // max 255 and n 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 249 / 10
    // = 24 and is refused. The subtraction needs max to be at least 9, which holds for the limits
    // used in this file.
    if (n > (max - d) / 10) return Err(fail("invalid number"));
    n = n * 10 + d;
  }
  return n;
}

// An empty array gives empty bytes. One bad element fails the whole field: [1, 256] is "invalid
// number" and the bytes gathered so far are dropped.
Result<Bytes, JsonError> read_bytes(const Value& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  Bytes out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto b = read_uint(e, 255, "u8");
    if (!b) return Err(b.error());
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// Applies read_one to the elements in order and stops at the first error, so the caller gets a
// complete list or none. Nesting it over read_bytes reads an array of byte arrays, such as [[1,
// 2], [3]].
template <class T, class F>
Result<std::vector<T>, JsonError> read_list(const Value& v, F read_one) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto one = read_one(e);
    if (!one) return Err(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Reads an optional field: null gives absent, anything else the plain reader.
template <class T, class F>
Result<void, JsonError> read_optional(const Value& v, std::optional<T>& out, F read_plain) {
  // Null is caught before read_plain sees it, since the plain readers would call it an invalid
  // type. An empty array is not null and gives a present, empty value.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read_plain(v);
  if (!r) return Err(r.error());
  out = std::move(*r);
  return {};
}

// The counterpart of read_optional for required fields: null goes to read_plain like any other
// value and is refused there. `out` changes only after a successful read.
template <class T, class F>
Result<void, JsonError> assign(const Value& v, T& out, F read_plain) {
  auto r = read_plain(v);
  if (!r) return Err(r.error());
  out = std::move(*r);
  return {};
}

// A key's position in its table is the index given to the field reader and also its place in the
// array form, so reordering a table changes the accepted input and must be matched in the reader's
// switch.
struct Key {
  std::string_view name;
  // Consulted for the object form only; the array form needs a value in each place.
  bool required;
};

using FieldReader = std::function<Result<void, JsonError>(std::size_t index, const Value& value)>;

// Turns either form into calls of read_field(index, value) and leaves storing to that callback. A
// failure can come after some fields were stored, so callers must drop the half-filled record, as
// the readers below do by returning just the error.
template <std::size_t N>
Result<void, JsonError> read_record(const Value& v, std::string_view record, const std::array<Key, N>& keys,
                                    const FieldReader& read_field) {
  if (v.is_object()) {
    // One flag per table entry, set when the member is met, serving both the duplicate test and
    // the missing-field pass.
    std::array<bool, N> seen{};
    for (const auto& m : v.as_object()) {
      std::size_t i = 0;
      while (i < N && keys[i].name != m.key) ++i;
      if (i == N) continue;  // unknown member: skipped with its value
      // Tested before the value is read, so a repeated key is refused whatever its second value
      // holds. Repeated unknown members do not get this far.
      if (seen[i]) return Err(fail(fmt::format("duplicate field `{}`", keys[i].name)));
      seen[i] = true;
      if (auto r = read_field(i, m.value); !r) return r;
    }
    // Runs after all members are read, so a bad value wins over a missing field: {"index": 300}
    // for a PcrValue reports "invalid number", not the missing digest. Among several missing
    // fields the first in table order is named. A missing optional field keeps the record's
    // default, which is absent.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && keys[i].required) return Err(fail(fmt::format("missing field `{}`", keys[i].name)));
    }
    return {};
  }
  if (v.is_array()) {
    // The elements that are there are read first, in order, so a wrongly
    // typed value is reported before the array's length.
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < N && i < a.size(); ++i) {
      if (auto r = read_field(i, a[i]); !r) return r;
    }
    // The required flag does not help here: [true] for an IosAttestation fails with length 1
    // against 3 elements, while [true, null, null] is accepted.
    if (a.size() < N)
      return Err(fail(fmt::format("invalid length {}, expected struct {} with {} elements", a.size(), record, N)));
    if (a.size() > N) return Err(fail(fmt::format("invalid length {}, expected fewer elements in array", a.size())));
    return {};
  }
  return Err(invalid_type(v, fmt::format("struct {}", record)));
}

// Wraps a record's own reader as a callable, so a nested record can go through read_list or
// read_optional like a text or a byte string.
template <class T>
auto record_reader() {
  return [](const Value& e) { return T::from_json_value(e); };
}

}  // namespace

// This reader sets the pattern for the others: the lambda's case numbers are positions in kKeys,
// and `default` takes the last one. A key added to the table without its own case would fall into
// `default` and overwrite that field.
Result<AndroidAttestation, JsonError> AndroidAttestation::from_json_value(const Value& v) {
  static constexpr std::array<Key, 3> kKeys = {{{"key_attestation_chain", true},
                                                {"play_integrity_token", false},
                                                {"strongbox_backed", true}}};
  AndroidAttestation out;
  auto r = read_record(v, "AndroidAttestation", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(f, out.key_attestation_chain, [](const Value& x) { return read_list<Bytes>(x, read_bytes); });
      case 1: return read_optional(f, out.play_integrity_token, read_text);
      default: return assign(f, out.strongbox_backed, read_bool);
    }
  });
  if (!r) return Err(r.error());
  return out;
}

// {"secure_enclave": true} is enough in object form; the two byte strings then stay absent.
Result<IosAttestation, JsonError> IosAttestation::from_json_value(const Value& v) {
  static constexpr std::array<Key, 3> kKeys = {
      {{"secure_enclave", true}, {"app_attest", false}, {"device_check_token", false}}};
  IosAttestation out;
  auto r = read_record(v, "IosAttestation", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(f, out.secure_enclave, read_bool);
      case 1: return read_optional(f, out.app_attest, read_bytes);
      default: return read_optional(f, out.device_check_token, read_bytes);
    }
  });
  if (!r) return Err(r.error());
  return out;
}

Result<PcrValue, JsonError> PcrValue::from_json_value(const Value& v) {
  static constexpr std::array<Key, 2> kKeys = {{{"index", true}, {"digest", true}}};
  PcrValue out;
  auto r = read_record(v, "PcrValue", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    if (i == 0) {
      auto n = read_uint(f, 255, "u8");
      if (!n) return Err(n.error());
      // The limit of 255 passed to read_uint means this cast cannot lose bits.
      out.index = static_cast<std::uint8_t>(*n);
      return {};
    }
    return assign(f, out.digest, read_bytes);
  });
  if (!r) return Err(r.error());
  return out;
}

Result<TpmQuoteData, JsonError> TpmQuoteData::from_json_value(const Value& v) {
  static constexpr std::array<Key, 6> kKeys = {{{"quoted", true},
                                                {"signature", true},
                                                {"pcr_selection", true},
                                                {"qualifying_data", true},
                                                {"pcr_values", false},
                                                {"timestamp", true}}};
  TpmQuoteData out;
  auto r = read_record(v, "TpmQuoteData", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(f, out.quoted, read_bytes);
      case 1: return assign(f, out.signature, read_bytes);
      case 2: return assign(f, out.pcr_selection, read_bytes);
      case 3: return assign(f, out.qualifying_data, read_bytes);
      case 4:
        // Each element may itself be an object or an array, since PcrValue goes through
        // read_record too.
        return read_optional(f, out.pcr_values,
                             [](const Value& x) { return read_list<PcrValue>(x, record_reader<PcrValue>()); });
      default: {
        // The full 64-bit range is accepted: 18446744073709551615 passes and 18446744073709551616
        // is refused by the test in read_uint.
        auto n = read_uint(f, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) return Err(n.error());
        out.timestamp = *n;
        return {};
      }
    }
  });
  if (!r) return Err(r.error());
  return out;
}

Result<TpmAttestation, JsonError> TpmAttestation::from_json_value(const Value& v) {
  static constexpr std::array<Key, 6> kKeys = {{{"tpm_version", true},
                                                {"manufacturer", true},
                                                {"discrete", true},
                                                {"quote", false},
                                                {"ek_cert", false},
                                                {"ak_public_key", false}}};
  TpmAttestation out;
  auto r = read_record(v, "TpmAttestation", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(f, out.tpm_version, read_text);
      case 1: return assign(f, out.manufacturer, read_text);
      case 2: return assign(f, out.discrete, read_bool);
      // The nested quote applies its own table: null leaves it absent, but once present it must
      // carry all its required fields, or the whole attestation fails.
      case 3: return read_optional(f, out.quote, record_reader<TpmQuoteData>());
      case 4: return read_optional(f, out.ek_cert, read_bytes);
      default: return read_optional(f, out.ak_public_key, read_bytes);
    }
  });
  if (!r) return Err(r.error());
  return out;
}

// All three texts must be present, but their content is not checked, so empty strings are
// accepted.
Result<SoftwareAttestation, JsonError> SoftwareAttestation::from_json_value(const Value& v) {
  static constexpr std::array<Key, 3> kKeys = {
      {{"key_derivation", true}, {"storage", true}, {"security_warning", true}}};
  SoftwareAttestation out;
  auto r = read_record(v, "SoftwareAttestation", kKeys, [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(f, out.key_derivation, read_text);
      case 1: return assign(f, out.storage, read_text);
      default: return assign(f, out.security_warning, read_text);
    }
  });
  if (!r) return Err(r.error());
  return out;
}

Result<ExternalSecureElementAttestation, JsonError> ExternalSecureElementAttestation::from_json_value(const Value& v) {
  static constexpr std::array<Key, 7> kKeys = {{{"hardware_class", true},
                                                {"attestation_cert_der", true},
                                                {"attestation_chain_der", true},
                                                {"firmware", false},
                                                {"serial", false},
                                                {"fips_certified", true},
                                                {"touch_always", true}}};
  ExternalSecureElementAttestation out;
  auto r = read_record(v, "ExternalSecureElementAttestation", kKeys,
                       [&](std::size_t i, const Value& f) -> Result<void, JsonError> {
                         switch (i) {
                           case 0: return assign(f, out.hardware_class, read_text);
                           case 1: return assign(f, out.attestation_cert_der, read_bytes);
                           case 2:
                             return assign(f, out.attestation_chain_der,
                                           [](const Value& x) { return read_list<Bytes>(x, read_bytes); });
                           case 3: return read_optional(f, out.firmware, read_text);
                           case 4:
                             // Spelled out as a lambda because read_uint yields 64 bits and takes
                             // a limit; the result is narrowed after the range test, so 4294967295
                             // is the largest serial accepted.
                             return read_optional(f, out.serial, [](const Value& x) -> Result<std::uint32_t, JsonError> {
                               auto n = read_uint(x, std::numeric_limits<std::uint32_t>::max(), "u32");
                               if (!n) return Err(n.error());
                               return static_cast<std::uint32_t>(*n);
                             });
                           case 5: return assign(f, out.fips_certified, read_bool);
                           default: return assign(f, out.touch_always, read_bool);
                         }
                       });
  if (!r) return Err(r.error());
  return out;
}

namespace {
// The order must match the variant's alternatives, because variant_name indexes this table with
// value.index(), and also the switch in PlatformAttestation::from_json_value. A new kind has to be
// added in all three places and in the "unknown variant" text.
constexpr std::array<std::string_view, 5> kVariantNames = {"Android", "Ios", "Tpm", "Software",
                                                           "ExternalSecureElement"};
}

// The view points at string literals, so it stays valid after the attestation is gone.
std::string_view PlatformAttestation::variant_name() const { return kVariantNames[value.index()]; }

// Finds the kind's name first, then hands the content to that kind's reader. A bare string is
// accepted as far as the name lookup, just to give a more exact error.
Result<PlatformAttestation, JsonError> PlatformAttestation::from_json_value(const Value& v) {
  std::string_view name;
  // Stays null for the string form, which has a name but no record.
  const Value* content = nullptr;
  if (v.is_object()) {
    // Both an empty object and one with two or more members are refused here, which makes the [0]
    // accesses below valid.
    if (v.as_object().size() != 1) return Err(fail("invalid value: map, expected map with a single key"));
    name = v.as_object()[0].key;
    content = &v.as_object()[0].value;
  } else if (v.is_string()) {
    name = v.as_string();
  } else {
    return Err(invalid_type(v, "string or map"));
  }
  // The match is exact, including case: "android" is an unknown variant.
  std::size_t index = 0;
  while (index < kVariantNames.size() && kVariantNames[index] != name) ++index;
  if (index == kVariantNames.size()) {
    return Err(fail(fmt::format("unknown variant `{}`, expected one of `Android`, `Ios`, `Tpm`, `Software`, "
                                "`ExternalSecureElement`",
                                name)));
  }
  // Comes after the name lookup, so the string "Tpm" gets this text while "Foo" is reported as an
  // unknown variant.
  if (content == nullptr) return Err(fail("invalid type: unit variant, expected newtype variant"));
  // Generic over the five result types: an error is passed on, and a record is moved into the
  // variant alternative of its own type.
  auto wrap = [](auto r) -> Result<PlatformAttestation, JsonError> {
    if (!r) return Err(r.error());
    return PlatformAttestation{std::move(*r)};
  };
  switch (index) {
    case 0: return wrap(AndroidAttestation::from_json_value(*content));
    case 1: return wrap(IosAttestation::from_json_value(*content));
    case 2: return wrap(TpmAttestation::from_json_value(*content));
    case 3: return wrap(SoftwareAttestation::from_json_value(*content));
    default: return wrap(ExternalSecureElementAttestation::from_json_value(*content));
  }
}

}  // namespace orvim::keyring
