// JSON reading and writing of HybridSignature; see hybrid_signature_json.hpp.
#include "orvim-crypto/hybrid_signature_json.hpp"

#include <vector>

namespace orvim::json {
namespace {

// Variant names in declaration order, with the enumerator of each.
constexpr std::string_view kClassicalNames[] = {"EcdsaP256", "Ed25519", "EcdsaP384"};
// Paired with kClassicalNames by index: "Ed25519" is name 1 and so yields kClassicalValues[1].
// Reordering or inserting in one table without the other would silently map names to the wrong
// enumerator.
constexpr crypto::ClassicalAlgorithm kClassicalValues[] = {
    crypto::ClassicalAlgorithm::EcdsaP256, crypto::ClassicalAlgorithm::Ed25519, crypto::ClassicalAlgorithm::EcdsaP384};
constexpr std::string_view kPqcNames[] = {"MlDsa44", "MlDsa65", "MlDsa87", "SlhDsaSha2_128s", "SlhDsaSha2_256s"};
constexpr crypto::PqcAlgorithm kPqcValues[] = {crypto::PqcAlgorithm::MlDsa44, crypto::PqcAlgorithm::MlDsa65,
                                               crypto::PqcAlgorithm::MlDsa87, crypto::PqcAlgorithm::SlhDsaSha2_128s,
                                               crypto::PqcAlgorithm::SlhDsaSha2_256s};
constexpr std::string_view kModeNames[] = {"ClassicalOnly", "HybridRequired", "PqcOnly"};
constexpr crypto::SignatureMode kModeValues[] = {crypto::SignatureMode::ClassicalOnly,
                                                 crypto::SignatureMode::HybridRequired, crypto::SignatureMode::PqcOnly};

// Both tables share the one N, so a name added without its value fails to compile. On a read error
// `out` keeps its former value, because the index is used only after success.
template <class E, std::size_t N>
Result<void, JsonError> read_enum_into(Reader& r, const std::string_view (&names)[N], const E (&values)[N], E& out) {
  std::size_t idx = 0;
  auto res = detail::read_enum(r, names, idx);
  if (res) out = values[idx];
  return res;
}
// The same lookup for an already parsed Value; sharing the tables with read_enum_into keeps both
// input forms on one set of names.
template <class E, std::size_t N>
Result<void, JsonError> enum_into(const Value& v, const std::string_view (&names)[N], const E (&values)[N], E& out) {
  std::size_t idx = 0;
  auto res = detail::enum_from_value(v, names, idx);
  if (res) out = values[idx];
  return res;
}

// Shared by both CryptoKind readers so that their wording agrees; a three-element array reports
// "invalid length 3, expected an array of length 4".
JsonError kind_length_error(std::size_t len) {
  return JsonError::custom("invalid length " + std::to_string(len) + ", expected an array of length 4");
}

}  // namespace

// Reads into a vector first so that an array of any length can be parsed and its real length
// reported. `out` is written only once the length matches, so a failed read leaves it untouched.
Result<void, JsonError> FieldReader<crypto::CryptoKind>::read(Reader& r, crypto::CryptoKind& out) {
  std::vector<std::uint8_t> bytes;
  if (auto e = FieldReader<std::vector<std::uint8_t>>::read(r, bytes); !e) return e;
  if (bytes.size() != out.size()) return unexpected(r.fix_position(kind_length_error(bytes.size())));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}
// There is no Reader here, so the length error is returned without the fix_position step used when
// reading text.
Result<void, JsonError> FieldReader<crypto::CryptoKind>::from_value(const Value& v, crypto::CryptoKind& out) {
  std::vector<std::uint8_t> bytes;
  if (auto e = FieldReader<std::vector<std::uint8_t>>::from_value(v, bytes); !e) return e;
  if (bytes.size() != out.size()) return unexpected(kind_length_error(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

Result<void, JsonError> FieldReader<crypto::ClassicalAlgorithm>::read(Reader& r, crypto::ClassicalAlgorithm& out) {
  return read_enum_into(r, kClassicalNames, kClassicalValues, out);
}
Result<void, JsonError> FieldReader<crypto::ClassicalAlgorithm>::from_value(const Value& v,
                                                                             crypto::ClassicalAlgorithm& out) {
  return enum_into(v, kClassicalNames, kClassicalValues, out);
}
Result<void, JsonError> FieldReader<crypto::PqcAlgorithm>::read(Reader& r, crypto::PqcAlgorithm& out) {
  return read_enum_into(r, kPqcNames, kPqcValues, out);
}
Result<void, JsonError> FieldReader<crypto::PqcAlgorithm>::from_value(const Value& v, crypto::PqcAlgorithm& out) {
  return enum_into(v, kPqcNames, kPqcValues, out);
}
Result<void, JsonError> FieldReader<crypto::SignatureMode>::read(Reader& r, crypto::SignatureMode& out) {
  return read_enum_into(r, kModeNames, kModeValues, out);
}
Result<void, JsonError> FieldReader<crypto::SignatureMode>::from_value(const Value& v, crypto::SignatureMode& out) {
  return enum_into(v, kModeNames, kModeValues, out);
}

}  // namespace orvim::json

namespace orvim::crypto {
namespace {

// Writes decimal integers with commas only between elements: the bytes 79, 82 become [79,82] and
// an empty span becomes []. std::to_string takes each byte as an integer, so digits are appended
// rather than the raw character.
void append_bytes(std::string& out, ByteSpan bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Serves both tagged halves, which share the member names signature and public_key. The algorithm
// comes in as text because the two enumerations differ, and it is inserted without escaping, so it
// must hold no quotes, backslashes or control characters.
template <class Half>
void append_half(std::string& out, std::string_view algorithm, const Half& half) {
  out += "{\"algorithm\":\"";
  out += algorithm;
  out += "\",\"signature\":";
  append_bytes(out, half.signature);
  out += ",\"public_key\":";
  append_bytes(out, half.public_key);
  out += '}';
}

json::Value bytes_value(ByteSpan bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (auto b : bytes) a.push_back(json::Value::from_u64(b));
  return json::Value::array(std::move(a));
}

// Pushes the keys in the order append_half writes them; a field added to one belongs in the other
// as well.
template <class Half>
json::Value half_value(std::string_view algorithm, const Half& half) {
  json::Object o;
  o.push_back({"algorithm", json::Value::string(std::string(algorithm))});
  o.push_back({"signature", bytes_value(half.signature)});
  o.push_back({"public_key", bytes_value(half.public_key)});
  return json::Value::object(std::move(o));
}

}  // namespace

Result<HybridSignature, json::JsonError> hybrid_signature_from_json(std::string_view text) {
  return json::read_record<HybridSignature>(text);
}
Result<TaggedClassicalSignature, json::JsonError> tagged_classical_signature_from_json(std::string_view text) {
  return json::read_record<TaggedClassicalSignature>(text);
}
Result<TaggedPqcSignature, json::JsonError> tagged_pqc_signature_from_json(std::string_view text) {
  return json::read_record<TaggedPqcSignature>(text);
}
Result<HybridSignature, json::JsonError> hybrid_signature_from_value(const json::Value& v) {
  return json::read_record_from_value<HybridSignature>(v);
}

std::string hybrid_signature_to_json(const HybridSignature& s) {
  std::string out;
  // A byte takes at most four characters, three digits and a comma, as in "255,". This is only a
  // capacity hint to avoid repeated regrowth while thousands of bytes are appended; the string
  // still grows if the fixed text needs more room.
  out.reserve(32 + 4 * (s.classical.signature.size() + s.classical.public_key.size() + s.pqc.signature.size() +
                        s.pqc.public_key.size()));
  out += "{\"crypto_kind\":";
  // The kind is written as numbers, not as a string, so "ORV1" appears as [79,82,86,49], the form
  // the CryptoKind reader takes back.
  append_bytes(out, s.crypto_kind);
  out += ",\"classical\":";
  append_half(out, to_string(s.classical.algorithm), s.classical);
  out += ",\"pqc\":";
  append_half(out, to_string(s.pqc.algorithm), s.pqc);
  out += ",\"mode\":\"";
  out += to_string(s.mode);
  out += "\"}";
  return out;
}

// Builds the same record as hybrid_signature_to_json, as a tree instead of text. Keys and their
// order are spelled out separately in the two functions, so a change to the record's shape has to
// be made in both.
json::Value hybrid_signature_to_value(const HybridSignature& s) {
  json::Object o;
  o.push_back({"crypto_kind", bytes_value(s.crypto_kind)});
  o.push_back({"classical", half_value(to_string(s.classical.algorithm), s.classical)});
  o.push_back({"pqc", half_value(to_string(s.pqc.algorithm), s.pqc)});
  o.push_back({"mode", json::Value::string(std::string(to_string(s.mode)))});
  return json::Value::object(std::move(o));
}

}  // namespace orvim::crypto
