/*
 * Wraps libpq sessions, bound parameters and typed reads of binary results, returning failures as
 * values. A session starts in connect, which fixes its time zone and encoding; statements then run
 * singly, prepared, pipelined, as a script or as a COPY, and server error text has the connection
 * password masked before it leaves. The typed getters of a row share one path: find the column,
 * check its type oid, handle NULL, then decode the big-endian bytes. Prepared statement names
 * belong to the session and are shared by exec_cached and exec_pipeline. The health checks at the
 * end decide whether a session may be used again.
 */
#include "persist/store/postgres/client.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/disk_full.hpp"

namespace orvim::persist::store::postgres {

namespace {

// Type OIDs of the built-in types the store reads (pg_type.h).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat8 = 701,
              kTextArray = 1009, kBpchar = 1042, kVarchar = 1043, kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802;

// Microseconds between the Unix epoch and the Postgres epoch (2000-01-01).
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

// Also drops trailing spaces and carriage returns, and turns a null pointer into an empty string,
// so libpq messages can be passed in directly.
std::string trim_newlines(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Builds the value in the unsigned type, most significant byte first, and converts to T at the
// end, so the host's byte order does not matter. The bytes FF FE read as int16 give 0xFFFE, which
// is -2. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T read_be(const char* p) {
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<decltype(v)>((v << 8) | static_cast<std::uint8_t>(p[i]));
  return static_cast<T>(v);
}

}  // namespace

std::string with_context(std::string_view context, const PgError& error) {
  std::string out(context);
  out += ": ";
  out += error.message;
  return out;
}

std::string scrub_secret(std::string text, std::string_view secret) {
  // An empty secret matches at every position, so without this return the loop would keep
  // inserting masks and never end.
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    // Resumes after the mask, so a secret that itself occurs in the mask is not found again. With
    // the secret "*", "a*b" becomes "a***b" and the search goes on at the "b".
    pos += 3;
  }
  return text;
}

// Returns the password as libpq understands it, from either the URI or the keyword form. The
// result is empty when the text does not parse or names no password; libpq's parser fills in no
// defaults, so a password from the environment is not seen here.
std::string conninfo_password(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return {};
  std::string password;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(opts);
  return password;
}

namespace {

// The password as written in a connection text that libpq may not have been
// able to read: the userinfo's part after its first ':' in a URI (userinfo
// ends at the first '@' before any '/'), or the value of a `password` key.
std::string written_password(std::string_view text) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!text.starts_with(scheme)) continue;
    const std::string_view rest = text.substr(scheme.size());
    const auto end = rest.find_first_of("@/");
    // A '/' met before any '@', or neither of them, means that the URI has no userinfo and so no
    // password.
    if (end == std::string_view::npos || rest[end] != '@') return {};
    const std::string_view userinfo = rest.substr(0, end);
    const auto colon = userinfo.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = text.find("password"); at != std::string_view::npos; at = text.find("password", at + 1)) {
    // The key must start the text or follow a blank, so the tail of "sslpassword=" is not taken
    // for it.
    if (at > 0 && !blank(text[at - 1])) continue;
    // 8 is the length of "password". Blanks are allowed on both sides of the '=', and a longer
    // word that merely starts with "password" fails the '=' test below and the search goes on.
    std::size_t i = at + 8;
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i < text.size() && text[i] == '\'') {
      const auto close = text.find('\'', i + 1);
      // An unclosed quote takes everything to the end of the text. That case matters because it is
      // one of the reasons libpq refuses a connection text: "password='a b" still yields "a b" for
      // masking.
      return std::string(text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    }
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    return std::string(text.substr(i, j - i));
  }
  return {};
}

}  // namespace

// Only parses the text; no connection is attempted. On failure the password to mask comes from
// written_password, since conninfo_password relies on the same parser and would return nothing for
// a text it refuses.
Result<void, std::string> check_conninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts != nullptr) {
    PQconninfoFree(opts);
    if (err != nullptr) PQfreemem(err);
    return {};
  }
  // libpq leaves the error pointer null when it could not even allocate the message, hence the
  // fixed text.
  std::string reason = err != nullptr ? trim_newlines(err) : std::string("out of memory");
  if (err != nullptr) PQfreemem(err);
  return unexpected(scrub_secret(std::move(reason), written_password(conninfo)));
}

// ---- parameters

PgParam PgParam::f64(double v) {
  // The non-finite values are spelled by hand as Postgres names them. Finite ones use to_chars
  // without a precision, the shortest text that reads back as the same double, which fits easily
  // in 64 bytes.
  if (std::isnan(v)) return PgParam(Kind::Text, "NaN");
  if (std::isinf(v)) return PgParam(Kind::Text, v > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return PgParam(Kind::Text, std::string(buf, r.ptr));
}

// The server keeps microseconds and would round finer digits of the text,
// carrying ".9999995" into the next second; they are dropped here instead,
// as a binary timestamp would drop them.
PgParam PgParam::time(UtcTime t) {
  // For example, 999999500 nanoseconds less the remainder 500 leaves 999999000, sent as .999999 of
  // the same second.
  t.nanos -= t.nanos % 1000;
  return PgParam(Kind::Text, format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero));
}

PgParam PgParam::json(const json::Value& v) {
  std::string out;
  json::write_compact(v, out);
  return PgParam(Kind::Text, std::move(out));
}

// No items give "{}". Quoting every element also keeps an empty string as an element and the word
// NULL as text: the two items "" and "NULL" become {"","NULL"}.
PgParam PgParam::text_array(const std::vector<std::string>& items) {
  // The array literal: every element double-quoted, with backslash and
  // double quote escaped, so no element text can change the structure.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return PgParam(Kind::Text, std::move(out));
}

// ---- results

PgResult::PgResult(pg_result* r) : res_(r, &PQclear) {}

int PgResult::rows() const { return res_ ? PQntuples(res_.get()) : 0; }

// libpq gives the count as decimal text, and an empty string for commands that have none, such as
// SET. Those, and an object without a result, count as 0.
std::uint64_t PgResult::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  std::uint64_t v = 0;
  if (n == nullptr || *n == '\0') return 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

namespace {

// A view of one field. `data` points into the memory of the PGresult, so it is valid only while
// the result lives; for NULL it stays a null pointer with length 0.
struct Cell {
  const char* data = nullptr;
  int len = 0;
  bool null = true;
  Oid type = 0;
};

std::string decode_error(std::string_view column, std::string_view detail) {
  std::string out = "decode column ";
  out += column;
  out += ": ";
  out += detail;
  return out;
}

// A column of a result, found by name or by position, with the label its
// errors carry: the name, or the position in decimal.
struct Located {
  int col = 0;
  std::string label;
};

Result<Located, std::string> locate(const PgResult& r, std::string_view column) {
  const std::string name(column);
  // PQfnumber folds an unquoted name to lower case, so the name is wrapped in double quotes to
  // match it exactly as given.
  const int col = PQfnumber(r.raw(), ("\"" + name + "\"").c_str());
  if (col < 0) return unexpected(decode_error(column, "no such column"));
  return Located{col, name};
}

Result<Located, std::string> locate(const PgResult& r, int position) {
  std::string label = std::to_string(position);
  // Positions count from zero, so with three columns 0 to 2 are accepted.
  if (position < 0 || position >= PQnfields(r.raw())) return unexpected(decode_error(label, "no such column"));
  return Located{position, std::move(label)};
}

// Does not check `row` itself; the caller must pass one below rows(). The column index is expected
// to come from locate, which has checked it.
Cell cell(const PgResult& r, int row, int col) {
  Cell c;
  c.type = PQftype(r.raw(), col);
  c.null = PQgetisnull(r.raw(), row, col) != 0;
  if (!c.null) {
    c.data = PQgetvalue(r.raw(), row, col);
    c.len = PQgetlength(r.raw(), row, col);
  }
  return c;
}

std::string type_mismatch(Oid got, std::string_view want) {
  return "column has type oid " + std::to_string(got) + ", not " + std::string(want);
}

// Reads a column that may be NULL: nullopt for NULL, else `decode(cell)`.
// `column` is a name or a position (see locate).
template <class T, class Col, class F>
Result<std::optional<T>, std::string> read_opt(const PgResult& r, int row, Col column,
                                               std::initializer_list<Oid> types, std::string_view want, F decode) {
  auto at = locate(r, column);
  if (!at) return unexpected(std::move(at.error()));
  const Cell c = cell(r, row, at->col);
  bool ok = false;
  for (Oid t : types) ok = ok || t == c.type;
  // The type is checked before NULL, so a query whose column has the wrong type fails on its first
  // row read, not only once a non-NULL value turns up. The decoders below rely on this check
  // having passed.
  if (!ok) return unexpected(decode_error(at->label, type_mismatch(c.type, want)));
  if (c.null) return std::optional<T>{};
  Result<T, std::string> v = decode(c);
  if (!v) return unexpected(decode_error(at->label, v.error()));
  return std::optional<T>(std::move(*v));
}

// Turns the NULL that read_opt reports as nullopt into an error. Errors from read_opt already
// carry their column label and pass through unchanged; `column` labels just the NULL case.
template <class T>
Result<T, std::string> required(Result<std::optional<T>, std::string> v, std::string_view column) {
  if (!v) return unexpected(std::move(v.error()));
  if (!*v) return unexpected(decode_error(column, "unexpected NULL"));
  return std::move(**v);
}

// The type oid picks the width, and the sign survives the widening: an int2 of -2 stays -2. The
// default branch stands for int2, which holds because the callers' type lists admit only the three
// integer types.
Result<std::int64_t, std::string> int_value(const Cell& c) {
  switch (c.type) {
    case kInt8:
      if (c.len != 8) return unexpected(std::string("bad int8 length"));
      return read_be<std::int64_t>(c.data);
    case kInt4:
      if (c.len != 4) return unexpected(std::string("bad int4 length"));
      return static_cast<std::int64_t>(read_be<std::int32_t>(c.data));
    default:
      if (c.len != 2) return unexpected(std::string("bad int2 length"));
      return static_cast<std::int64_t>(read_be<std::int16_t>(c.data));
  }
}

Result<std::string, std::string> text_value(const Cell& c) {
  return std::string(c.data, static_cast<std::size_t>(c.len));
}

// The narrowing loses nothing as long as the callers admit only int4 and int2; adding int8 to
// their lists would truncate large values silently.
Result<std::int32_t, std::string> i32_value(const Cell& c) {
  auto v = int_value(c);
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<std::int32_t>(*v);
}

// The wire value is a signed count of microseconds from the start of 2000, moved here to the Unix
// epoch and split into seconds and nanoseconds.
Result<UtcTime, std::string> time_value(const Cell& c) {
  if (c.len != 8) return unexpected(std::string("bad timestamptz length"));
  const std::int64_t pg = read_be<std::int64_t>(c.data);
  // The two extreme values are how the server sends 'infinity' and '-infinity'; they have no place
  // in UtcTime.
  if (pg == std::numeric_limits<std::int64_t>::max() || pg == std::numeric_limits<std::int64_t>::min()) {
    return unexpected(std::string("infinite timestamp"));
  }
  // Out of range of the sum only for times no server stores (about 292,000
  // years out).
  if (pg > std::numeric_limits<std::int64_t>::max() - kPgEpochMicros) {
    return unexpected(std::string("timestamp out of range"));
  }
  const std::int64_t unix_us = pg + kPgEpochMicros;
  std::int64_t secs = unix_us / 1000000;
  std::int64_t us = unix_us % 1000000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder, and nanos
  // is unsigned. For -1 microsecond, secs 0 and us -1 become secs -1 and us 999999, the same
  // instant.
  if (us < 0) {
    us += 1000000;
    secs -= 1;
  }
  return UtcTime{secs, static_cast<std::uint32_t>(us * 1000)};
}

}  // namespace

Result<std::optional<std::string>, std::string> PgRow::opt_text(std::string_view column) const {
  return read_opt<std::string>(*result_, row_, column, {kText, kVarchar, kBpchar}, "text", text_value);
}
Result<std::string, std::string> PgRow::text(std::string_view column) const {
  return required(opt_text(column), column);
}

// Gives the 16 raw bytes in wire order, not the dashed text form. A query that casts the column to
// text must be read with text() instead, because the oid differs.
Result<std::array<std::uint8_t, 16>, std::string> PgRow::uuid(std::string_view column) const {
  return required(read_opt<std::array<std::uint8_t, 16>>(
                      *result_, row_, column, {kUuid}, "uuid",
                      [](const Cell& c) -> Result<std::array<std::uint8_t, 16>, std::string> {
                        if (c.len != 16) return unexpected(std::string("bad uuid length"));
                        std::array<std::uint8_t, 16> out{};
                        std::memcpy(out.data(), c.data, out.size());
                        return out;
                      }),
                  column);
}

Result<std::optional<UtcTime>, std::string> PgRow::opt_time(std::string_view column) const {
  return read_opt<UtcTime>(*result_, row_, column, {kTimestamptz}, "timestamptz", time_value);
}
Result<UtcTime, std::string> PgRow::time(std::string_view column) const { return required(opt_time(column), column); }

// Lets a caller ask about a column that a query may not select, where the getters would return an
// error. It says nothing about whether the value is NULL.
bool PgRow::has(std::string_view column) const {
  return PQfnumber(result_->raw(), ("\"" + std::string(column) + "\"").c_str()) >= 0;
}

Result<std::optional<json::Value>, std::string> PgRow::opt_json(std::string_view column) const {
  return read_opt<json::Value>(*result_, row_, column, {kJsonb, kJson}, "jsonb",
                               [](const Cell& c) -> Result<json::Value, std::string> {
                                 std::string_view text(c.data, static_cast<std::size_t>(c.len));
                                 // Binary jsonb is a version byte of 1 followed by the JSON text,
                                 // while binary json is the text alone. Left in place, the version
                                 // byte would make the parse fail.
                                 if (c.type == kJsonb) {
                                   if (text.empty() || text[0] != 1)
                                     return unexpected(std::string("unsupported jsonb version"));
                                   text.remove_prefix(1);
                                 }
                                 auto v = json::parse(text);
                                 if (!v) return unexpected(v.error().text());
                                 return std::move(*v);
                               });
}
Result<json::Value, std::string> PgRow::json(std::string_view column) const {
  return required(opt_json(column), column);
}

Result<std::optional<Bytes>, std::string> PgRow::opt_bytes(std::string_view column) const {
  // The bytes are copied into a new buffer, so the value outlives the result. A zero-length bytea
  // is an empty buffer, distinct from the nullopt of NULL.
  return read_opt<Bytes>(*result_, row_, column, {kBytea}, "bytea", [](const Cell& c) -> Result<Bytes, std::string> {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data);
    return Bytes(p, p + c.len);
  });
}
Result<Bytes, std::string> PgRow::bytes(std::string_view column) const { return required(opt_bytes(column), column); }

Result<std::optional<std::int64_t>, std::string> PgRow::opt_i64(std::string_view column) const {
  // Accepts the narrower integer types too, since they widen without loss. The 32-bit getter
  // refuses int8 even when the value would fit, so a COUNT(*) must be read as i64 or cast in the
  // SQL.
  return read_opt<std::int64_t>(*result_, row_, column, {kInt8, kInt4, kInt2}, "bigint", int_value);
}
Result<std::int64_t, std::string> PgRow::i64(std::string_view column) const { return required(opt_i64(column), column); }

Result<std::optional<std::int32_t>, std::string> PgRow::opt_i32(std::string_view column) const {
  return read_opt<std::int32_t>(*result_, row_, column, {kInt4, kInt2}, "integer", i32_value);
}
Result<std::int32_t, std::string> PgRow::i32(std::string_view column) const { return required(opt_i32(column), column); }

// The getters by position serve columns without a usable or unique name. Their errors carry the
// zero-based position in place of the name.
Result<std::string, std::string> PgRow::text_at(int position) const {
  return required(read_opt<std::string>(*result_, row_, position, {kText, kVarchar, kBpchar}, "text", text_value),
                  std::to_string(position));
}
Result<std::int32_t, std::string> PgRow::i32_at(int position) const {
  return required(read_opt<std::int32_t>(*result_, row_, position, {kInt4, kInt2}, "integer", i32_value),
                  std::to_string(position));
}
Result<std::int64_t, std::string> PgRow::i64_at(int position) const {
  return required(read_opt<std::int64_t>(*result_, row_, position, {kInt8, kInt4, kInt2}, "bigint", int_value),
                  std::to_string(position));
}
Result<UtcTime, std::string> PgRow::time_at(int position) const {
  return required(read_opt<UtcTime>(*result_, row_, position, {kTimestamptz}, "timestamptz", time_value),
                  std::to_string(position));
}
Result<std::optional<UtcTime>, std::string> PgRow::opt_time_at(int position) const {
  return read_opt<UtcTime>(*result_, row_, position, {kTimestamptz}, "timestamptz", time_value);
}

Result<std::optional<std::int16_t>, std::string> PgRow::opt_i16(std::string_view column) const {
  // Only int2 is admitted, so the cast back from 64 bits cannot lose anything.
  return read_opt<std::int16_t>(*result_, row_, column, {kInt2}, "smallint",
                                [](const Cell& c) -> Result<std::int16_t, std::string> {
                                  auto v = int_value(c);
                                  if (!v) return unexpected(std::move(v.error()));
                                  return static_cast<std::int16_t>(*v);
                                });
}
Result<std::int16_t, std::string> PgRow::i16(std::string_view column) const { return required(opt_i16(column), column); }

Result<std::optional<bool>, std::string> PgRow::opt_boolean(std::string_view column) const {
  return read_opt<bool>(*result_, row_, column, {kBool}, "boolean", [](const Cell& c) -> Result<bool, std::string> {
    if (c.len != 1) return unexpected(std::string("bad boolean length"));
    return c.data[0] != 0;
  });
}
Result<bool, std::string> PgRow::boolean(std::string_view column) const {
  return required(opt_boolean(column), column);
}

Result<std::optional<double>, std::string> PgRow::opt_f64(std::string_view column) const {
  return read_opt<double>(*result_, row_, column, {kFloat8}, "double precision",
                          [](const Cell& c) -> Result<double, std::string> {
                            if (c.len != 8) return unexpected(std::string("bad float8 length"));
                            // float8 travels as its eight IEEE 754 bytes, most significant first.
                            // They are assembled as an integer and then reinterpreted; a numeric
                            // conversion would give a different value.
                            return std::bit_cast<double>(read_be<std::uint64_t>(c.data));
                          });
}
Result<double, std::string> PgRow::f64(std::string_view column) const { return required(opt_f64(column), column); }

Result<std::optional<std::vector<std::string>>, std::string> PgRow::opt_text_array(std::string_view column) const {
  using Vec = std::vector<std::string>;
  return read_opt<Vec>(*result_, row_, column, {kTextArray}, "text[]", [](const Cell& c) -> Result<Vec, std::string> {
    return decode_binary_text_array(std::string_view(c.data, static_cast<std::size_t>(c.len)));
  });
}

// Reads Postgres's binary array layout: a 12-byte header (dimensions, NULL flag, element type), 8
// bytes for the one dimension (size, lower bound), then each element as a 4-byte length and its
// bytes. The array {ab} takes 12 + 8 + 4 + 2 = 26 bytes. Every read is preceded by a length check,
// so truncated input is an error.
Result<std::vector<std::string>, std::string> decode_binary_text_array(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = bytes.data() + bytes.size();
  auto need = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
  if (!need(12)) return unexpected(std::string("truncated array header"));
  const std::int32_t ndim = read_be<std::int32_t>(p);
  // Steps over the NULL flag and element type unread; NULLs are caught at the element itself.
  p += 12;
  std::vector<std::string> out;
  // An empty array has zero dimensions and ends after the header, with no size to read.
  if (ndim == 0) return out;
  if (ndim != 1) return unexpected(std::string("array is not one-dimensional"));
  if (!need(8)) return unexpected(std::string("truncated array header"));
  const std::int32_t count = read_be<std::int32_t>(p);
  p += 8;
  if (count < 0) return unexpected(std::string("bad array size"));
  for (std::int32_t i = 0; i < count; ++i) {
    if (!need(4)) return unexpected(std::string("truncated array element"));
    const std::int32_t len = read_be<std::int32_t>(p);
    p += 4;
    // A length of -1 marks a NULL element, which a vector of plain strings cannot express. The
    // test must also come before the cast to size_t, where a negative length would turn huge.
    if (len < 0) return unexpected(std::string("NULL array element"));
    if (!need(static_cast<std::size_t>(len))) return unexpected(std::string("truncated array element"));
    out.emplace_back(p, static_cast<std::size_t>(len));
    p += len;
  }
  if (p != end) return unexpected(std::string("trailing bytes after the array"));
  return out;
}

// ---- connection

void PgConnection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

Result<PgConnection, PgError> PgConnection::connect(const std::string& conninfo) {
  std::string secret = conninfo_password(conninfo);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (c == nullptr) return unexpected(PgError{std::nullopt, "out of memory allocating a Postgres connection"});
  // Ownership is taken before the status check because libpq wants PQfinish even for a connection
  // that failed. The secret goes in with it, so the error text below can be masked.
  PgConnection conn(c, std::move(secret));
  if (PQstatus(c) != CONNECTION_OK) {
    return unexpected(PgError{std::nullopt, conn.scrub(trim_newlines(PQerrorMessage(c)))});
  }
  // Notices ("relation already exists, skipping") are the server talking to
  // a person; the store has nobody to show them to.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  // The UTC setting fixes how the server reads and renders timestamps as text, whatever its own
  // default; the encoding makes text columns arrive as UTF-8. If this fails, the half-prepared
  // session is closed as `conn` goes out of scope.
  if (auto s = conn.exec_script("SET TimeZone = 'UTC'; SET client_encoding = 'UTF8'"); !s) {
    return unexpected(std::move(s.error()));
  }
  return conn;
}

std::string PgConnection::scrub(std::string text) const { return scrub_secret(std::move(text), secret_); }

// Copies everything out of the result, so the error stays valid after the result is freed. `r` may
// be null when libpq could not produce a result; the text then comes from the connection, with no
// SQLSTATE.
PgError PgConnection::error_from(const PGresult* r) const {
  PgError e;
  if (r != nullptr) {
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE); state != nullptr) e.sqlstate = std::string(state);
    if (const char* name = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME); name != nullptr) {
      e.constraint = std::string(name);
    }
    if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary != nullptr) {
      e.primary = scrub(std::string(primary));
    }
    e.message = trim_newlines(PQresultErrorMessage(r));
  }
  if (e.message.empty()) e.message = trim_newlines(PQerrorMessage(conn_.get()));
  // Strip libpq's "ERROR:  " severity prefix: callers put their own context.
  for (std::string_view prefix : {"ERROR:  ", "FATAL:  "}) {
    if (e.message.starts_with(prefix)) e.message.erase(0, prefix.size());
  }
  // Masking comes after both sources of the message, so it covers the result's text and the
  // connection's fallback text alike.
  e.message = scrub(std::move(e.message));
  // A full disk reads the same on both back ends (base/disk_full.hpp).
  if (e.sqlstate == kSqlstateDiskFull && !names_disk_full(e.message)) e.message.append(": ").append(kDiskFullCause);
  if (e.primary && e.sqlstate == kSqlstateDiskFull && !names_disk_full(*e.primary)) {
    e.primary->append(": ").append(kDiskFullCause);
  }
  return e;
}

// Runs one statement with bound parameters and asks for binary results, which the PgRow decoders
// require. PQexecParams refuses several statements in one text; exec_script is for those.
Result<PgResult, PgError> PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
  const std::string text(sql);
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  std::vector<Oid> types(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const PgParam& p = params[i];
    // A null pointer is how libpq is told NULL. The other pointers borrow from `params`, which
    // outlives the call.
    values[i] = p.is_null() ? nullptr : p.value().data();
    lengths[i] = static_cast<int>(p.value().size());
    formats[i] = p.is_binary() ? 1 : 0;
    // Binary parameters are declared as bytea. Oid 0 leaves a text parameter's type to the
    // server's inference from the statement, so an ambiguous place needs a cast in the SQL.
    types[i] = p.is_binary() ? kBytea : 0;
  }
  PGresult* r = PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                             lengths.data(), formats.data(), 1);
  // Takes ownership before the status is looked at, so the result is freed on every return while
  // error_from can still read it.
  PgResult owned(r);
  const ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return unexpected(error_from(r));
  return owned;
}

namespace {

// The parameter arrays libpq takes for exec_cached, pointing into `params`
// (the same forms as exec's).
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  explicit ParamArrays(const std::vector<PgParam>& params)
      : values(params.size()), lengths(params.size()), formats(params.size()), types(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const PgParam& p = params[i];
      values[i] = p.is_null() ? nullptr : p.value().data();
      lengths[i] = static_cast<int>(p.value().size());
      formats[i] = p.is_binary() ? 1 : 0;
      types[i] = p.is_binary() ? kBytea : 0;
    }
  }
};

}  // namespace

// Prepares a statement the first time this session sees its exact text and reuses it by name
// afterwards. The parameter types are fixed by that first call, so later calls with the same text
// must pass binary parameters in the same places.
Result<PgResult, PgError> PgConnection::exec_cached(std::string_view sql, const std::vector<PgParam>& params) {
  ParamArrays a(params);
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // The counter moves on even if the preparation fails, so a name is not tried twice on one
    // session. exec_pipeline draws from the same counter.
    std::string name = "orvim_s" + std::to_string(statements_named_++);
    const std::string text(sql);
    PgResult made(PQprepare(conn_.get(), name.c_str(), text.c_str(), static_cast<int>(params.size()), a.types.data()));
    const ExecStatusType st = made.raw() != nullptr ? PQresultStatus(made.raw()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK) return unexpected(error_from(made.raw()));
    // Recorded only after the server accepted it; otherwise later calls would execute a name that
    // does not exist there.
    it = prepared_.emplace(text, std::move(name)).first;
  }
  PGresult* r = PQexecPrepared(conn_.get(), it->second.c_str(), static_cast<int>(params.size()), a.values.data(),
                               a.lengths.data(), a.formats.data(), 1);
  PgResult owned(r);
  const ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return unexpected(error_from(r));
  return owned;
}

// Sends all statements before reading any answer, saving a round trip for each. On success there
// is one result per statement, in order. On failure the error carries the index of the statement
// at fault, or the statement count when the pipeline as a whole failed.
Result<std::vector<PgResult>, PgPipelineError> PgConnection::exec_pipeline(
    const std::vector<PgStatement>& statements) {
  PGconn* c = conn_.get();
  const std::size_t n = statements.size();
  auto whole = [&](std::string text) {
    return unexpected(PgPipelineError{n, PgError{std::nullopt, scrub(std::move(text))}});
  };
  if (PQenterPipelineMode(c) != 1) return whole("enter pipeline mode: " + trim_newlines(PQerrorMessage(c)));
  // Leaves pipeline mode on every path; a session that cannot is closed by
  // the pool (healthy() sees the state left behind).
  struct Exit {
    PGconn* c;
    ~Exit() { (void)PQexitPipelineMode(c); }
  } exit_mode{c};
  // What was sent, in order: each statement, preceded by its preparation
  // when it is a cached one this session has not prepared yet. A name
  // counts as prepared only once the server has said so.
  struct Preparing {
    std::size_t before;  // the statement it precedes
    std::string_view sql;
    std::string name;
  };
  std::vector<Preparing> preparing;
  preparing.reserve(n);  // never moves: named_here points into it
  std::map<std::string_view, std::string_view> named_here;  // prepared earlier in this pipeline
  for (std::size_t i = 0; i < n; ++i) {
    const PgStatement& s = statements[i];
    // These arrays may die at the end of each turn, because libpq copies the parameters into its
    // own send buffer.
    ParamArrays a(s.params);
    const int count = static_cast<int>(s.params.size());
    int sent = 0;
    if (!s.cached) {
      sent = PQsendQueryParams(c, s.sql.c_str(), count, a.types.data(), a.values.data(), a.lengths.data(),
                               a.formats.data(), 1);
    } else {
      std::string_view name;
      // Three cases: prepared by an earlier call, prepared earlier in this pipeline, or new. If
      // new cached SQL stands at 0 and again at 2, only 0 sends a preparation, and 2 finds its
      // name in named_here. Preparing it twice would waste a name and leave an extra result to
      // read.
      if (auto it = prepared_.find(s.sql); it != prepared_.end()) {
        name = it->second;
      } else if (auto here = named_here.find(s.sql); here != named_here.end()) {
        name = here->second;
      } else {
        preparing.push_back(Preparing{i, s.sql, "orvim_s" + std::to_string(statements_named_++)});
        const std::string& made = preparing.back().name;
        if (PQsendPrepare(c, made.c_str(), s.sql.c_str(), count, a.types.data()) != 1) {
          return whole("send pipelined statement: " + trim_newlines(PQerrorMessage(c)));
        }
        name = made;
        named_here.emplace(s.sql, name);
      }
      sent = PQsendQueryPrepared(c, std::string(name).c_str(), count, a.values.data(), a.lengths.data(),
                                 a.formats.data(), 1);
    }
    if (sent != 1) return whole("send pipelined statement: " + trim_newlines(PQerrorMessage(c)));
  }
  // The synchronisation point ends the batch. Unless the statements open a transaction themselves,
  // the server treats everything up to it as one, so a failure undoes the earlier statements too.
  if (PQpipelineSync(c) != 1) return whole("pipeline sync: " + trim_newlines(PQerrorMessage(c)));
  // Each preparation and each statement yields its result and then a null;
  // the synchronisation point yields PGRES_PIPELINE_SYNC last. Every result
  // is drained even after a failure, so the session is left clean.
  auto next_result = [c] {
    // Keeps the first result and reads on to the null that ends this command's answer; stopping
    // early would shift every later answer by one.
    PgResult first;
    for (PGresult* r = PQgetResult(c); r != nullptr; r = PQgetResult(c)) {
      PgResult owned(r);
      if (first.raw() == nullptr) first = owned;
    }
    return first;
  };
  std::vector<PgResult> results;
  results.reserve(n);
  std::optional<PgPipelineError> failed;
  std::size_t next_preparing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Answers arrive in sending order, so a preparation's answer must be read before that of the
    // statement it precedes.
    if (next_preparing < preparing.size() && preparing[next_preparing].before == i) {
      Preparing& p = preparing[next_preparing++];
      PgResult made = next_result();
      const ExecStatusType st = made.raw() != nullptr ? PQresultStatus(made.raw()) : PGRES_FATAL_ERROR;
      if (st == PGRES_COMMAND_OK) {
        // Kept even if a later statement fails, because a prepared statement survives the rollback
        // of the transaction around it.
        prepared_.emplace(std::string(p.sql), std::move(p.name));
      } else if (!failed && st != PGRES_PIPELINE_ABORTED) {
        failed = PgPipelineError{i, error_from(made.raw())};
      }
    }
    PgResult first = next_result();
    const ExecStatusType st = first.raw() != nullptr ? PQresultStatus(first.raw()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      if (!failed && st != PGRES_PIPELINE_ABORTED) failed = PgPipelineError{i, error_from(first.raw())};
    }
    results.push_back(std::move(first));
  }
  // Unlike the commands, the synchronisation result has no null after it, so a single read is
  // enough.
  PgResult sync(PQgetResult(c));
  if (sync.raw() == nullptr || PQresultStatus(sync.raw()) != PGRES_PIPELINE_SYNC) {
    if (!failed) failed = PgPipelineError{n, error_from(sync.raw())};
    // Read whatever is left up to the synchronisation point.
    for (int guard = 0; guard < 64 && sync.raw() != nullptr && PQresultStatus(sync.raw()) != PGRES_PIPELINE_SYNC;
         ++guard) {
      sync = PgResult(PQgetResult(c));
    }
  }
  // Returned only now, once the answers have been read, so that pipeline mode can be left and the
  // session used again.
  if (failed) return unexpected(std::move(*failed));
  return results;
}

// For queries expected to match at most one row: none gives nullopt, one gives the result to read
// through row(0), and more is an error with no SQLSTATE.
Result<std::optional<PgResult>, PgError> PgConnection::query_opt(std::string_view sql,
                                                                  const std::vector<PgParam>& params) {
  auto r = exec(sql, params);
  if (!r) return unexpected(std::move(r.error()));
  if (r->rows() == 0) return std::optional<PgResult>{};
  if (r->rows() > 1) return unexpected(PgError{std::nullopt, "query returned more than one row"});
  return std::optional<PgResult>(std::move(*r));
}

// Uses PQexec, which accepts several statements separated by semicolons but no parameters, so
// values must not be spliced into the text. Statements without their own BEGIN run as one
// transaction, and the first error stops the rest. Any rows are dropped.
Result<void, PgError> PgConnection::exec_script(std::string_view sql) {
  const std::string text(sql);
  PGresult* r = PQexec(conn_.get(), text.c_str());
  PgResult owned(r);
  const ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return unexpected(error_from(r));
  return {};
}

// `sql` must be a COPY ... FROM STDIN, and `rows` the finished data in the format it names.
// Returns the count of rows the server reports as stored.
Result<std::uint64_t, PgError> PgConnection::copy_in(std::string_view sql, std::string_view rows) {
  const std::string text(sql);
  PgResult started(PQexec(conn_.get(), text.c_str()));
  // Any other status, including success of an ordinary command, means the server is not waiting
  // for data, so nothing may be sent.
  if (started.raw() == nullptr || PQresultStatus(started.raw()) != PGRES_COPY_IN) {
    return unexpected(error_from(started.raw()));
  }
  // The data in pieces whose length an int holds.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  bool sent = true;
  // A piece may end in the middle of a row, since the server sees one continuous stream. 2500000
  // bytes go out as 1048576, 1048576 and 402848. Empty input skips the loop and copies nothing.
  for (std::size_t at = 0; at < rows.size() && sent; at += kPiece) {
    const std::size_t n = std::min(kPiece, rows.size() - at);
    sent = PQputCopyData(conn_.get(), rows.data() + at, static_cast<int>(n)) == 1;
  }
  std::optional<PgError> failure;
  if (!sent) failure = PgError{std::nullopt, scrub(trim_newlines(PQerrorMessage(conn_.get())))};
  // A copy whose data did not all go out is ended as failed, so the server
  // stores none of it.
  if (PQputCopyEnd(conn_.get(), sent ? nullptr : "the client could not send every row") != 1 && !failure) {
    failure = PgError{std::nullopt, scrub(trim_newlines(PQerrorMessage(conn_.get())))};
  }
  // Every result is read (the copy's, then the end of the command), so the
  // session is ready for its next statement.
  std::uint64_t copied = 0;
  while (PGresult* r = PQgetResult(conn_.get())) {
    PgResult res(r);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK) {
      copied = res.affected();
      continue;
    }
    // An earlier send failure is kept, because the server's error here would only echo that the
    // copy was broken off.
    if (!failure) failure = error_from(r);
    // Still copying means the end never reached the server: the session
    // cannot go on (healthy() says so, and the pool drops it).
    if (st == PGRES_COPY_IN) break;
  }
  if (failure) return unexpected(std::move(*failure));
  return copied;
}

// Appends one field in COPY's text format. The tabs between fields and the newline after a row are
// left to the caller.
void append_copy_field(std::string& line, const PgParam& p) {
  if (p.is_null()) {
    line += "\\N";
    return;
  }
  if (p.is_binary()) {
    static constexpr char kHex[] = "0123456789abcdef";
    // COPY's own unescaping turns the double backslash into one, leaving the \x that starts bytea
    // hex input. The bytes 0A FF are written as \\x0aff.
    line += "\\\\x";
    for (unsigned char c : p.value()) {
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
    return;
  }
  // Tab and newline separate fields and rows, and a backslash starts an escape, so each is escaped
  // to stay data. Without this, a text of \N would be stored as NULL.
  for (char c : p.value()) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: line += c;
    }
  }
}

int PgConnection::socket_fd() const { return conn_ ? PQsocket(conn_.get()) : -1; }

// Lets go of the connection without closing it. Afterwards this object holds none, so socket_fd
// gives -1 and healthy gives false.
void PgConnection::abandon() {
  // The libpq state stays allocated: freeing it would close the socket.
  (void)conn_.release();
}

// Looks only at libpq's local state and sends nothing, so a server that has gone away may go
// unnoticed; probe adds a look at the socket. An open or failed transaction, or a command still
// running, makes the session unfit for reuse.
bool PgConnection::healthy() const {
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
  // A pipeline that could not be left still holds results nobody will read.
  if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) return false;
  const PGTransactionStatusType t = PQtransactionStatus(conn_.get());
  return t == PQTRANS_IDLE;
}

bool PgConnection::probe() {
  if (!healthy()) return false;
  // An idle session is never spoken to by a healthy server; anything to read
  // (the goodbye of a server that shut down or ended the session, or the
  // closed socket itself) means the session must not be reused.
  pollfd p{PQsocket(conn_.get()), POLLIN, 0};
  // The zero timeout makes this a look and not a wait. A result of -1, a failed poll, also counts
  // as not reusable.
  const int ready = ::poll(&p, 1, 0);
  return ready == 0;
}

// A failed transaction counts as well, because it stays open and refuses further statements until
// it is rolled back.
bool PgConnection::in_transaction() const {
  if (!conn_) return false;
  const PGTransactionStatusType t = PQtransactionStatus(conn_.get());
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

}  // namespace orvim::persist::store::postgres
