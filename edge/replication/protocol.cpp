// Replication messages: writing and the strict frame reader.
#include "edge/replication/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge::replication {

namespace {

// Turns replication messages into frames (magic, version byte, JSON text) and back, and computes
// SHA-256 digests over sets of refs. Writing runs from encode_replication_frame through
// message_json to write_json; encoded_frame_size predicts the same length without building the
// text, so the two must change together. Reading runs through decode_replication_frame, which
// checks size, magic and version before Reader parses the JSON and matches the fields to the
// message type. Both directions take their kind tokens from one constant table, and no state
// outlives a call.
struct KindInfo {
  std::string_view token;
  std::string_view name;
};

// Rows are indexed by the numeric value of EnvelopeKind, and kind_from_wire casts a row number
// back to the enum, so the order here must follow the enum. A count raised without a new row would
// leave an empty token.
constexpr std::array<KindInfo, kEnvelopeKindCount> kKinds = {{
    {"key", "Key"},
    {"attestation", "Attestation"},
    {"revocation", "Revocation"},
    {"identity_occurrence", "IdentityOccurrence"},
    {"family", "Family"},
    {"community", "Community"},
    {"identity_occurrence_revocation", "IdentityOccurrenceRevocation"},
    {"family_membership_revocation", "FamilyMembershipRevocation"},
    {"community_membership_revocation", "CommunityMembershipRevocation"},
    {"location_proof", "LocationProof"},
    {"organization", "Organization"},
    {"org_membership", "OrgMembership"},
    {"partner_record", "PartnerRecord"},
}};

// parse_kind_token searches only these first rows, key to location_proof. The last three rows are
// found by kind_from_wire alone, so a row inserted among the first ten would shift which kinds are
// selectable.
constexpr std::size_t kHostSelectable = 10;

// Decimal text of every byte value, for the integer arrays.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> len{};
  // Digits go in from the left, at most three per value, and len says how many count. For 105 the
  // middle digit is (105 / 10) % 10 = 0, and testing v >= 10 rather than the digit itself keeps
  // that zero.
  constexpr ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + (v / 10) % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      len[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

void append_byte_array(std::string& out, ByteSpan bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const auto v = bytes[i];
    out.append(kByteTexts.text[v].data(), kByteTexts.len[v]);
  }
  out.push_back(']');
}

// Must give exactly the length append_byte_array writes. For the bytes 0, 10, 255 the text is
// [0,10,255]: 2 brackets, 2 commas and 1 + 2 + 3 digits make 10.
std::size_t byte_array_size(ByteSpan bytes) {
  std::size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (auto v : bytes) n += kByteTexts.len[v];
  return n;
}

// --- reader --------------------------------------------------------------

// A recursive-descent reader for exactly the message shape. Errors carry the
// line and column of the offending byte, like a JSON reader's.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<ReplicationMessage, std::string> message();

 private:
  // A view, not a copy: the text has to outlive the reader.
  std::string_view s_;
  // Offset of the next unread byte. It never passes the end of the text, which the unsigned
  // subtractions and substr calls below rely on.
  std::size_t p_ = 0;
  std::string err_;

  bool fail(std::string what) {
    if (err_.empty()) {
      std::size_t line = 1, col = 1;
      for (std::size_t i = 0; i < p_ && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      err_ = fmt::format("{} at line {} column {}", what, line, col);
    }
    return false;
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  // Skips whitespace even when the character does not match. After a failed eat, p_ therefore
  // stands on the offending byte or at the end, which is how callers tell a wrong character from a
  // text cut short.
  bool eat(char c) {
    ws();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool expect(char c) {
    if (eat(c)) return true;
    if (p_ >= s_.size()) return fail("EOF while parsing a value");
    return fail(fmt::format("expected `{}`", c));
  }
  bool string(std::string& out);
  bool u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool byte_array(Bytes& out, std::optional<std::size_t> exact);
  bool hash(Hash32& out);
  bool ref(EnvelopeRef& out);
  template <class F>
  bool array(F&& element);
  bool boolean(bool& out);
  static std::string shown(std::string_view text);
};

// Length counts too: a text over 64 bytes is replaced even when all of it is printable.
std::string Reader::shown(std::string_view text) {
  // Only printable ASCII goes into an error text (it reaches logs).
  const bool plain = text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
                       return c >= 0x20 && c < 0x7f;
                     });
  return plain ? std::string(text) : std::string("<unprintable>");
}

bool Reader::string(std::string& out) {
  ws();
  if (p_ >= s_.size()) return fail("EOF while parsing a value");
  if (s_[p_] != '"') return fail("expected a string");
  ++p_;
  out.clear();
  while (true) {
    if (p_ >= s_.size()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      if (!is_valid_utf8(out)) return fail("invalid unicode in a string");
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    if (++p_ >= s_.size()) return fail("EOF while parsing a string");
    const char e = s_[p_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Checks that four bytes remain before the loop, which then needs no bounds test of its
        // own. It serves both halves of a surrogate pair.
        auto hex4 = [&](std::uint32_t& v) {
          if (s_.size() - p_ < 4) return fail("EOF while parsing a string");
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = s_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return fail("invalid escape");
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (s_.size() - p_ < 2 || s_[p_] != '\\' || s_[p_ + 1] != 'u') return fail("unexpected end of hex escape");
          p_ += 2;
          std::uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return fail("lone trailing surrogate in hex escape");
        }
        // Every name and token of a message is ASCII: a character beyond it
        // can only make the text not match, so it stands as one byte that
        // matches nothing and is never shown.
        out.push_back(cp < 0x80 ? static_cast<char>(cp) : '\x01');
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

// Reads an unsigned whole number of at most max. It expects max to be 9 or more, since the range
// test subtracts a digit from it; the callers pass 255 and UINT64_MAX.
bool Reader::u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  ws();
  if (p_ >= s_.size()) return fail("EOF while parsing a value");
  const std::size_t start = p_;
  if (s_[p_] == '-') return fail(fmt::format("invalid value: negative integer, expected {}", expected));
  if (s_[p_] < '0' || s_[p_] > '9') return fail(fmt::format("invalid type: expected {}", expected));
  // JSON allows no leading zeros: 0 is read, 01 is refused, with the position moved to the second
  // digit.
  if (s_[p_] == '0' && p_ + 1 < s_.size() && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') {
    ++p_;
    return fail("invalid number");
  }
  std::uint64_t v = 0;
  while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
    const auto d = static_cast<std::uint64_t>(s_[p_] - '0');
    // Tested before multiplying, so v cannot wrap even when max is UINT64_MAX. With max 255 and
    // the text 256, v is 25 and d is 6: (255 - 6) / 10 = 24 is below 25, so it is refused. For 255
    // the bound is 25 and the digit is taken.
    if (v > (max - d) / 10) {
      // Goes back so that the error points at the start of the number, not into its middle.
      p_ = start;
      return fail(fmt::format("invalid value: integer out of range, expected {}", expected));
    }
    v = v * 10 + d;
    ++p_;
  }
  // A fraction or exponent is refused even when the value is whole, as in 1.0 or 1e2.
  if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) {
    p_ = start;
    return fail(fmt::format("invalid type: floating point, expected {}", expected));
  }
  out = v;
  return true;
}

// Calls element once per item, with the position before the item; element must consume it, or call
// fail and return false. An empty list is accepted, but a trailing comma is not, because element
// then runs into the closing bracket.
template <class F>
bool Reader::array(F&& element) {
  if (!expect('[')) return false;
  if (eat(']')) return true;
  while (true) {
    if (!element()) return false;
    if (eat(',')) continue;
    if (eat(']')) return true;
    if (p_ >= s_.size()) return fail("EOF while parsing a list");
    return fail("expected `,` or `]`");
  }
}

bool Reader::byte_array(Bytes& out, std::optional<std::size_t> exact) {
  out.clear();
  const bool ok = array([&] {
    std::uint64_t v = 0;
    if (!u64(v, 255, "u8")) return false;
    out.push_back(static_cast<std::uint8_t>(v));
    return true;
  });
  if (!ok) return false;
  // The length is checked once the whole list is read, so the error can give the real count.
  if (exact && out.size() != *exact) return fail(fmt::format("invalid length {}, expected an array of length {}", out.size(), *exact));
  return true;
}

bool Reader::hash(Hash32& out) {
  Bytes b;
  b.reserve(32);
  if (!byte_array(b, 32)) return false;
  // The copy fits the 32 bytes of out only because byte_array has insisted on exactly that many.
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

// Takes the two fields in either order, each exactly once, and nothing else. An empty object skips
// the loop and ends at the missing-field checks.
bool Reader::ref(EnvelopeRef& out) {
  if (!expect('{')) return false;
  bool have_hash = false, have_seq = false;
  if (!eat('}')) {
    while (true) {
      std::string name;
      if (!string(name)) return false;
      if (!expect(':')) return false;
      if (name == "envelope_hash") {
        if (have_hash) return fail("duplicate field `envelope_hash`");
        if (!hash(out.envelope_hash)) return false;
        have_hash = true;
      } else if (name == "seq") {
        if (have_seq) return fail("duplicate field `seq`");
        if (!u64(out.seq, UINT64_MAX, "u64")) return false;
        have_seq = true;
      } else {
        return fail(fmt::format("unknown field `{}`, expected `envelope_hash` or `seq`", shown(name)));
      }
      if (eat(',')) continue;
      if (eat('}')) break;
      if (p_ >= s_.size()) return fail("EOF while parsing an object");
      return fail("expected `,` or `}`");
    }
  }
  if (!have_hash) return fail("missing field `envelope_hash`");
  if (!have_seq) return fail("missing field `seq`");
  return true;
}

// Looks at the word only, not at what follows it: in truex the x is caught by the caller, which
// expects a comma or a closing brace next.
bool Reader::boolean(bool& out) {
  ws();
  if (s_.substr(p_).starts_with("true")) {
    p_ += 4;
    out = true;
    return true;
  }
  if (s_.substr(p_).starts_with("false")) {
    p_ += 5;
    out = false;
    return true;
  }
  return fail("invalid type: expected a boolean");
}

// Fields may come in any order, so a list can arrive before the type that decides whether it
// belongs. Each known field is therefore parsed as it comes, and the match with the type is made
// at the end.
Result<ReplicationMessage, std::string> Reader::message() {
  ReplicationMessage m;
  std::optional<MessageType> type;
  std::optional<EnvelopeKind> kind;
  // An empty list is a valid value, so an empty vector cannot show that a field was absent. type,
  // kind and digest need no flag because they are optionals.
  bool have_refs = false, have_want = false, have_env = false, have_more = false;
  auto run = [&]() -> bool {
    if (!expect('{')) return false;
    if (!eat('}')) {
      while (true) {
        std::string name;
        if (!string(name)) return false;
        if (!expect(':')) return false;
        if (name == "type") {
          if (type) return fail("duplicate field `type`");
          std::string t;
          if (!string(t)) return false;
          if (t == "summary") type = MessageType::Summary;
          else if (t == "diff") type = MessageType::Diff;
          else if (t == "fetch") type = MessageType::Fetch;
          else if (t == "deliver") type = MessageType::Deliver;
          else return fail(fmt::format("unknown variant `{}`, expected one of `summary`, `diff`, `fetch`, `deliver`", shown(t)));
        } else if (name == "kind") {
          if (kind) return fail("duplicate field `kind`");
          std::string t;
          if (!string(t)) return false;
          kind = kind_from_wire(t);
          if (!kind) return fail(fmt::format("unknown variant `{}`, expected an EnvelopeKind", shown(t)));
        } else if (name == "refs") {
          if (have_refs) return fail("duplicate field `refs`");
          have_refs = true;
          if (!array([&] {
                // The element is added first and parsed in place. A failure leaves it half filled,
                // which does no harm because the message is then dropped in favour of the error.
                m.refs.emplace_back();
                return ref(m.refs.back());
              }))
            return false;
        } else if (name == "want") {
          if (have_want) return fail("duplicate field `want`");
          have_want = true;
          if (!array([&] {
                m.want.emplace_back();
                return hash(m.want.back());
              }))
            return false;
        } else if (name == "envelopes") {
          if (have_env) return fail("duplicate field `envelopes`");
          have_env = true;
          if (!array([&] {
                m.envelopes.emplace_back();
                return byte_array(m.envelopes.back(), std::nullopt);
              }))
            return false;
        } else if (name == "digest") {
          if (m.digest) return fail("duplicate field `digest`");
          m.digest.emplace();
          if (!hash(*m.digest)) return false;
        } else if (name == "more") {
          if (have_more) return fail("duplicate field `more`");
          have_more = true;
          if (!boolean(m.more)) return false;
        } else {
          return fail(fmt::format("unknown field `{}`", shown(name)));
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        if (p_ >= s_.size()) return fail("EOF while parsing an object");
        return fail("expected `,` or `}`");
      }
    }
    ws();
    if (p_ != s_.size()) return fail("trailing characters");
    if (!type) return fail("missing field `type`");
    if (!kind) return fail("missing field `kind`");
    m.type = *type;
    m.kind = *kind;
    // Each type has exactly one required list: refs for a summary, want for a diff or fetch,
    // envelopes for a deliver. Only a summary may add digest, and only a deliver may add more.
    const bool wants_refs = m.type == MessageType::Summary;
    const bool wants_want = m.type == MessageType::Diff || m.type == MessageType::Fetch;
    const bool wants_env = m.type == MessageType::Deliver;
    if (wants_refs && !have_refs) return fail("missing field `refs`");
    if (wants_want && !have_want) return fail("missing field `want`");
    if (wants_env && !have_env) return fail("missing field `envelopes`");
    // A compact summary must still carry an empty refs list, since refs is required of every
    // summary; write_json writes it that way.
    if (m.digest && !m.refs.empty()) return fail("a compact summary lists no refs");
    // Presence counts here, not content: a diff with "more":false or an empty refs list is refused
    // too.
    if ((have_refs && !wants_refs) || (have_want && !wants_want) || (have_env && !wants_env) ||
        (have_more && !wants_env) || (m.digest && !wants_refs))
      return fail(fmt::format("unknown field for a `{}` message", type_name(m.type)));
    return true;
  };
  if (!run()) return unexpected(err_);
  return m;
}

}  // namespace

// The index is not checked, so kind must be a real enum value. The same holds for the two
// functions below.
std::string_view wire_token(EnvelopeKind kind) { return kKinds[static_cast<std::size_t>(kind)].token; }
std::string_view variant_name(EnvelopeKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }
// Kinds at index 0 to 9 travel as version 1, the later ones as version 2: location_proof is 9 and
// gets 1, organization is 10 and gets 2.
std::uint8_t frame_version(EnvelopeKind kind) { return static_cast<std::size_t>(kind) < 10 ? 1 : 2; }

std::optional<EnvelopeKind> kind_from_wire(std::string_view token) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].token == token) return static_cast<EnvelopeKind>(i);
  return std::nullopt;
}

Result<EnvelopeKind, std::string> parse_kind_token(std::string_view token) {
  for (std::size_t i = 0; i < kHostSelectable; ++i)
    if (kKinds[i].token == token) return static_cast<EnvelopeKind>(i);
  // The list of valid names is written by hand and must follow the first kHostSelectable rows of
  // the table.
  return unexpected(fmt::format(
      "unknown EnvelopeKind: {} (valid: key, attestation, revocation, identity_occurrence, family, community, "
      "identity_occurrence_revocation, family_membership_revocation, community_membership_revocation, location_proof)",
      token));
}

ReplicationMessage ReplicationMessage::summary(EnvelopeKind k, std::vector<EnvelopeRef> r) {
  ReplicationMessage m;
  m.type = MessageType::Summary;
  m.kind = k;
  m.refs = std::move(r);
  return m;
}
ReplicationMessage ReplicationMessage::compact_summary(EnvelopeKind k, Hash32 d) {
  // Starts from a summary without refs because the reader refuses a digest beside listed refs.
  ReplicationMessage m = summary(k, {});
  m.digest = d;
  return m;
}
ReplicationMessage ReplicationMessage::diff(EnvelopeKind k, std::vector<Hash32> w) {
  ReplicationMessage m;
  m.type = MessageType::Diff;
  m.kind = k;
  m.want = std::move(w);
  return m;
}
ReplicationMessage ReplicationMessage::fetch(EnvelopeKind k, std::vector<Hash32> w) {
  ReplicationMessage m = diff(k, std::move(w));
  m.type = MessageType::Fetch;
  return m;
}
ReplicationMessage ReplicationMessage::deliver(EnvelopeKind k, std::vector<Bytes> e, bool more) {
  ReplicationMessage m;
  m.type = MessageType::Deliver;
  m.kind = k;
  m.envelopes = std::move(e);
  m.more = more;
  return m;
}

std::string_view type_name(MessageType type) {
  switch (type) {
    case MessageType::Summary: return "summary";
    case MessageType::Diff: return "diff";
    case MessageType::Fetch: return "fetch";
    case MessageType::Deliver: return "deliver";
  }
  return "summary";
}

namespace {

// Writes no spaces and keeps a fixed field order. Names and tokens go in unescaped, which works
// because they are plain lowercase letters and underscores. Any change to the text here needs the
// same change in encoded_frame_size.
void write_json(const ReplicationMessage& m, std::string& out) {
  out += R"({"type":")";
  out += type_name(m.type);
  out += R"(","kind":")";
  out += wire_token(m.kind);
  out += "\",";
  switch (m.type) {
    case MessageType::Summary:
      out += R"("refs":[)";
      for (std::size_t i = 0; i < m.refs.size(); ++i) {
        if (i) out.push_back(',');
        out += R"({"envelope_hash":)";
        append_byte_array(out, m.refs[i].envelope_hash);
        out += R"(,"seq":)";
        out += std::to_string(m.refs[i].seq);
        out.push_back('}');
      }
      out.push_back(']');
      if (m.digest) {
        out += R"(,"digest":)";
        append_byte_array(out, *m.digest);
      }
      out.push_back('}');
      return;
    case MessageType::Diff:
    case MessageType::Fetch:
      out += R"("want":[)";
      for (std::size_t i = 0; i < m.want.size(); ++i) {
        if (i) out.push_back(',');
        append_byte_array(out, m.want[i]);
      }
      out += "]}";
      return;
    case MessageType::Deliver:
      out += R"("envelopes":[)";
      for (std::size_t i = 0; i < m.envelopes.size(); ++i) {
        if (i) out.push_back(',');
        append_byte_array(out, m.envelopes[i]);
      }
      // more is written only when true, so a last or single part carries no such field.
      out += m.more ? R"(],"more":true})" : "]}";
      return;
  }
}

}  // namespace

std::string message_json(const ReplicationMessage& message) {
  std::string out;
  // The predicted size includes the frame header, which is not part of the text.
  out.reserve(encoded_frame_size(message) - kFrameHeaderBytes);
  write_json(message, out);
  return out;
}

// What one record adds to a Deliver, with its comma. For the first record, which has no comma,
// that is one byte too many, so a sum of these never falls short.
std::size_t encoded_envelope_size(ByteSpan record) { return byte_array_size(record) + 1; }

// Computes the length from the literals and digit counts. A key Deliver with the single one-byte
// record 7 has 21 + 7 + 3 bytes up to the list, 15 for the empty list and 3 + 1 for the record.
// Less the surplus comma that is 49, plus the header.
std::size_t encoded_frame_size(const ReplicationMessage& m) {
  std::size_t n = kFrameHeaderBytes + std::string_view(R"({"type":"","kind":"",)").size() + type_name(m.type).size() +
                  wire_token(m.kind).size();
  switch (m.type) {
    case MessageType::Summary:
      n += std::string_view(R"("refs":[]})").size();
      for (const auto& r : m.refs)
        n += std::string_view(R"({"envelope_hash":,"seq":})").size() + byte_array_size(r.envelope_hash) +
             std::to_string(r.seq).size() + 1;
      if (m.digest) n += std::string_view(R"(,"digest":)").size() + byte_array_size(*m.digest);
      break;
    case MessageType::Diff:
    case MessageType::Fetch:
      n += std::string_view(R"("want":[]})").size();
      for (const auto& h : m.want) n += byte_array_size(h) + 1;
      break;
    case MessageType::Deliver:
      n += std::string_view(R"("envelopes":[]})").size();
      for (const auto& e : m.envelopes) n += byte_array_size(e) + 1;
      if (m.more) n += std::string_view(R"(,"more":true)").size();
      break;
  }
  // Each list counted one comma per element; the first has none.
  const std::size_t elements = m.type == MessageType::Summary ? m.refs.size()
                               : m.type == MessageType::Deliver ? m.envelopes.size()
                                                                : m.want.size();
  // Three elements were counted with three commas but are written with two. An empty list added
  // none, so nothing is taken off.
  return elements ? n - 1 : n;
}

// Applies no size limit, while the decoder refuses a frame over kMaxFrameBytes, so a caller must
// keep the message small enough. The version is written as given, at the offset the decoder reads.
Bytes encode_replication_frame(const ReplicationMessage& message, std::uint8_t version) {
  const std::string json = message_json(message);
  Bytes out(json.size() + kFrameHeaderBytes);
  std::memcpy(out.data(), kFrameMagic.data(), kFrameMagic.size());
  out[4] = version;
  if (!json.empty()) std::memcpy(out.data() + kFrameHeaderBytes, json.data(), json.size());
  return out;
}

// Depends only on which hashes are present: the set sorts them and drops duplicates, and seq is
// left out. Refs listed as B, A, A and as A, B give the same digest, so two sides can compare
// without agreeing on an order.
Hash32 refs_digest(const std::vector<EnvelopeRef>& refs) {
  std::set<Hash32> sorted;
  for (const auto& r : refs) sorted.insert(r.envelope_hash);
  Bytes all;
  all.reserve(sorted.size() * 32);
  for (const auto& h : sorted) all.insert(all.end(), h.begin(), h.end());
  return crypto::sha256(all);
}

// Here the order matters: both sides must put the initiator's digest first, whichever side they
// are, or equal sets would give different results.
Hash32 exchange_digest(const Hash32& initiator_refs, const Hash32& responder_refs) {
  Bytes both(initiator_refs.begin(), initiator_refs.end());
  both.insert(both.end(), responder_refs.begin(), responder_refs.end());
  return crypto::sha256(both);
}

// Looks at the magic alone, so a true result does not mean that the frame decodes.
bool is_replication_frame(ByteSpan bytes) {
  return bytes.size() >= kFrameMagic.size() && std::equal(kFrameMagic.begin(), kFrameMagic.end(), bytes.begin());
}

// Each kind uses only its own field: version, text or size. The others carry nothing for it.
std::string ProtocolError::display() const {
  switch (kind) {
    case ProtocolErrorKind::UnknownVersion: return fmt::format("unknown replication wire-protocol version: {:#x}", version);
    case ProtocolErrorKind::Decode: return "replication message decode failed: " + text;
    case ProtocolErrorKind::NotAFrame: return "not a replication frame";
    case ProtocolErrorKind::TooLarge: return fmt::format("replication frame too large: {} bytes > {}", size, kMaxFrameBytes);
  }
  return {};
}

std::string_view ProtocolError::code() const {
  switch (kind) {
    case ProtocolErrorKind::UnknownVersion: return "unknown_version";
    case ProtocolErrorKind::Decode: return "decode";
    case ProtocolErrorKind::NotAFrame: return "not_a_frame";
    case ProtocolErrorKind::TooLarge: return "too_large";
  }
  return "decode";
}

// The result owns its data, so the text is needed only during the call.
Result<ReplicationMessage, std::string> parse_message_json(std::string_view text) { return Reader(text).message(); }

Result<ReplicationMessage, ProtocolError> decode_replication_frame(ByteSpan frame) {
  // Size comes first, so an oversized input is refused before any parsing, and is reported as too
  // large even when it lacks the magic.
  if (frame.size() > kMaxFrameBytes) {
    ProtocolError e{ProtocolErrorKind::TooLarge};
    e.size = frame.size();
    return unexpected(std::move(e));
  }
  // The length test also makes the read of the version byte and the subspan below valid.
  if (frame.size() < kFrameHeaderBytes || !is_replication_frame(frame)) {
    return unexpected(ProtocolError{ProtocolErrorKind::NotAFrame});
  }
  const std::uint8_t version = frame[4];
  if (version != 1 && version != 2) {
    ProtocolError e{ProtocolErrorKind::UnknownVersion};
    e.version = version;
    return unexpected(std::move(e));
  }
  auto m = parse_message_json(as_chars(frame.subspan(kFrameHeaderBytes)));
  if (!m) {
    ProtocolError e{ProtocolErrorKind::Decode};
    e.text = std::move(m.error());
    return unexpected(std::move(e));
  }
  // The message sits inside the Result, so without the move its lists would be copied.
  return std::move(*m);
}

}  // namespace orvim::edge::replication
