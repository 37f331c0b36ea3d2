// Member writers and the row hash shared by every federation record.
#include "persist/federation/records/common.hpp"

#include <cmath>
#include <utility>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::federation {

// This text becomes part of the JSON that row_hash_of digests, so a change of precision or suffix
// would change the hashes of records holding an instant.
std::string time_text(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::Z); }

namespace {
// Appends without looking for an existing key: putting the same key twice leaves two members, and
// call order becomes member order.
void append(json::Value& obj, std::string_view key, json::Value v) {
  obj.as_object().push_back(json::Member{std::string(key), std::move(v)});
}
}  // namespace

ObjectWriter& ObjectWriter::put(std::string_view key, std::string_view text) {
  append(value_, key, json::Value::string(std::string(text)));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, bool b) {
  append(value_, key, json::Value::boolean(b));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, std::uint64_t n) {
  append(value_, key, json::Value::from_u64(n));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, std::int64_t n) {
  append(value_, key, json::Value::from_i64(n));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, double d) {
  // A non-finite number becomes null but keeps its member, unlike an absent optional, which is
  // left out.
  append(value_, key,
         std::isfinite(d) ? json::Value::number_unchecked(json::format_double_for_message(d)) : json::Value());
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, UtcTime t) {
  append(value_, key, json::Value::string(time_text(t)));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, json::Value v) {
  append(value_, key, std::move(v));
  return *this;
}
ObjectWriter& ObjectWriter::put_tree(std::string_view key, json::Value v) {
  // Sorts the by-value parameter, so the caller's tree keeps its own order.
  json::sort_keys(v);
  return put(key, std::move(v));
}
// An empty list is written as [], which keeps it distinct from an absent optional list.
ObjectWriter& ObjectWriter::put(std::string_view key, const std::vector<std::string>& texts) {
  json::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.push_back(json::Value::string(t));
  append(value_, key, json::Value::array(std::move(a)));
  return *this;
}
ObjectWriter& ObjectWriter::put(std::string_view key, const Bytes& bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (std::uint8_t b : bytes) a.push_back(json::Value::from_u64(b));
  append(value_, key, json::Value::array(std::move(a)));
  return *this;
}

std::string row_hash_of(json::Value value) {
  // Removed before the text is built, since a stored hash cannot cover itself. Only this copy
  // loses the member.
  value.erase("persist_row_hash");
  std::string canonical;
  write_canonical_json_value(canonical, value);
  // Hashes the canonical text's bytes by explicit length; the 32-byte digest gives 64 hex digits.
  const auto digest = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return hex_encode(digest);
}

}  // namespace orvim::persist::federation
