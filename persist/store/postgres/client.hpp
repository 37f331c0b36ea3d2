// One Postgres session (libpq) and the typed reads of its result rows.
//
// Statements always go through the extended protocol (PQexecParams) with
// numbered parameters; values are bound, never spliced into the SQL text.
// Parameters travel in text form with the type left to the server (it infers
// each one from the statement), except byte strings, which travel in binary
// form as bytea. Results come back in binary form, so every column read checks
// the column's type and decodes the exact value: no text parsing of numbers
// or times, and no silent narrowing (a BIGINT read as 32 bits that does not
// fit is an error).
//
// Every session runs with TimeZone UTC and client_encoding UTF8.
//
// Errors: `PgError` carries the server's SQLSTATE when the server answered
// with an error (a constraint violation is recognised by its code, never by
// its English text) and the client's text. Texts never contain the session's
// password: the connection code strips it from every message it reports.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

// libpq's handles, declared here so that users of the store need not see
// libpq's headers.
struct pg_conn;
struct pg_result;

namespace orvim::persist::store::postgres {

// SQLSTATE codes the store tests.
inline constexpr std::string_view kSqlstateForeignKey = "23503";
inline constexpr std::string_view kSqlstateUnique = "23505";
inline constexpr std::string_view kSqlstateCheck = "23514";
inline constexpr std::string_view kSqlstateNotNull = "23502";
inline constexpr std::string_view kSqlstateDiskFull = "53100";
inline constexpr std::string_view kSqlstateReadOnlyTransaction = "25006";

struct PgError {
  std::optional<std::string> sqlstate;  // the server's code, when the server reported the failure
  std::string message;                  // the client's text, without trailing newline
  std::optional<std::string> constraint;  // the violated constraint's name, when the server named one
  // The server's primary message alone (no severity, detail or hint), when
  // the server reported the failure.
  std::optional<std::string> primary;

  bool is_foreign_key() const { return sqlstate && *sqlstate == kSqlstateForeignKey; }
  bool is_unique_violation() const { return sqlstate && *sqlstate == kSqlstateUnique; }
  bool is_check_violation() const { return sqlstate && *sqlstate == kSqlstateCheck; }
  // Any integrity-constraint violation (SQLSTATE class 23).
  bool is_constraint() const { return sqlstate && sqlstate->starts_with("23"); }
  // The server refused to write, not the statement: it ran out of room
  // (SQLSTATE class 53: disk full, out of memory, a configured limit) or the
  // session may only read (25006, a standby or a read-only default). The
  // connection is still usable, and a statement that only reads may succeed.
  bool is_write_refused() const {
    return sqlstate && (sqlstate->starts_with("53") || *sqlstate == kSqlstateReadOnlyTransaction);
  }
};

// "{context}: {client text}".
std::string with_context(std::string_view context, const PgError& error);

// A bound parameter.
class PgParam {
 public:
  static PgParam null() { return PgParam(Kind::Null, {}); }
  static PgParam text(std::string_view v) { return PgParam(Kind::Text, std::string(v)); }
  static PgParam bytes(ByteSpan v) { return PgParam(Kind::Bytes, std::string(v.begin(), v.end())); }
  static PgParam i64(std::int64_t v) { return PgParam(Kind::Text, std::to_string(v)); }
  static PgParam boolean(bool v) { return PgParam(Kind::Text, v ? "true" : "false"); }
  // Shortest text that reads back as the same double; non-finite values as
  // Postgres spells them.
  static PgParam f64(double v);
  // A timestamptz (microsecond precision on the server): digits below the
  // microsecond are dropped, never rounded.
  static PgParam time(UtcTime t);
  static PgParam json(const json::Value& v);
  // A TEXT[] value.
  static PgParam text_array(const std::vector<std::string>& items);
  static PgParam opt_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  static PgParam opt_time(const std::optional<UtcTime>& v) { return v ? time(*v) : null(); }
  static PgParam opt_json(const std::optional<json::Value>& v) { return v ? json(*v) : null(); }

  bool is_null() const { return kind_ == Kind::Null; }
  bool is_binary() const { return kind_ == Kind::Bytes; }
  const std::string& value() const { return value_; }

 private:
  enum class Kind : std::uint8_t { Null, Text, Bytes };
  PgParam(Kind k, std::string v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::string value_;
};

class PgResult;

// One statement of a pipeline (PgConnection::exec_pipeline). A `cached`
// statement is prepared on the session the first time its text is sent and
// run prepared afterwards, as exec_cached does (the same rule on parameter
// forms applies).
struct PgStatement {
  std::string sql;
  std::vector<PgParam> params;
  bool cached = false;
};

// The failure of a pipeline: which statement failed and how.
struct PgPipelineError {
  std::size_t index = 0;  // the statement that failed (statements.size() when the pipeline itself failed)
  PgError error;
};

// A row of a result; valid while its result lives.
class PgRow {
 public:
  PgRow(const PgResult& result, int row) : result_(&result), row_(row) {}

  // Typed column reads by name. A missing column, a column of another SQL
  // type, NULL for a required value or a value that does not fit fails with
  // "decode column {name}: {detail}".
  Result<std::string, std::string> text(std::string_view column) const;
  Result<std::optional<std::string>, std::string> opt_text(std::string_view column) const;
  Result<std::array<std::uint8_t, 16>, std::string> uuid(std::string_view column) const;
  Result<UtcTime, std::string> time(std::string_view column) const;
  Result<std::optional<UtcTime>, std::string> opt_time(std::string_view column) const;
  Result<json::Value, std::string> json(std::string_view column) const;
  Result<std::optional<json::Value>, std::string> opt_json(std::string_view column) const;
  Result<Bytes, std::string> bytes(std::string_view column) const;
  Result<std::optional<Bytes>, std::string> opt_bytes(std::string_view column) const;
  Result<std::int64_t, std::string> i64(std::string_view column) const;
  Result<std::optional<std::int64_t>, std::string> opt_i64(std::string_view column) const;
  Result<std::int32_t, std::string> i32(std::string_view column) const;
  Result<std::optional<std::int32_t>, std::string> opt_i32(std::string_view column) const;
  Result<std::int16_t, std::string> i16(std::string_view column) const;
  Result<std::optional<std::int16_t>, std::string> opt_i16(std::string_view column) const;
  Result<bool, std::string> boolean(std::string_view column) const;
  Result<std::optional<bool>, std::string> opt_boolean(std::string_view column) const;
  Result<double, std::string> f64(std::string_view column) const;
  Result<std::optional<double>, std::string> opt_f64(std::string_view column) const;
  Result<std::optional<std::vector<std::string>>, std::string> opt_text_array(std::string_view column) const;
  // Typed reads by position, for a caller that fixes the column order of its
  // own statement: a position past the row's last column, another SQL type
  // or NULL fails with "decode column {position}: {detail}".
  Result<std::string, std::string> text_at(int position) const;
  Result<std::int32_t, std::string> i32_at(int position) const;
  Result<std::int64_t, std::string> i64_at(int position) const;
  Result<UtcTime, std::string> time_at(int position) const;
  Result<std::optional<UtcTime>, std::string> opt_time_at(int position) const;
  // Whether the select carries a column of that name (a decoder that serves
  // several selects tells a column left out from one that fails to read).
  bool has(std::string_view column) const;

 private:
  const PgResult* result_;
  int row_;
};

// An owned result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);

  int rows() const;
  PgRow row(int i) const { return PgRow(*this, i); }
  // Rows affected by an INSERT/UPDATE/DELETE (0 when the server gave none).
  std::uint64_t affected() const;
  pg_result* raw() const { return res_.get(); }

 private:
  std::shared_ptr<pg_result> res_;
};

// One session.
class PgConnection {
 public:
  // connect: opens a session from a libpq connection string or URI
  // (postgres://, postgresql://). The failure text never holds the password.
  static Result<PgConnection, PgError> connect(const std::string& conninfo);

  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // Runs one statement; the result of a statement that returns no rows is
  // empty. A server error gives its SQLSTATE.
  Result<PgResult, PgError> exec(std::string_view sql, const std::vector<PgParam>& params = {});
  // exec for a statement the caller runs again and again: prepared on this
  // session the first time (the server parses and plans it once) and run
  // prepared afterwards. Each parameter's binary/text form must be the same
  // on every call with the same text. The server replans on its own after
  // schema changes.
  Result<PgResult, PgError> exec_cached(std::string_view sql, const std::vector<PgParam>& params = {});
  // exec_pipeline: sends every statement at once in libpq's pipeline mode
  // and reads all their results after one synchronisation point, so a
  // batch of statements costs one round trip to the server instead of one
  // each. Outside a transaction the statements up to that point form one
  // implicit transaction: all of them take effect or none does. The first
  // statement that fails makes the server skip the rest; the failure names
  // it by its index. Returns the results in statement order. The session is
  // back in its ordinary mode afterwards, whatever the outcome. A cached
  // statement not yet prepared is prepared inside the same pipeline, just
  // before it runs; a failed preparation is that statement's failure.
  Result<std::vector<PgResult>, PgPipelineError> exec_pipeline(const std::vector<PgStatement>& statements);
  // At most one row: none, or the row's result (a second row is an error).
  Result<std::optional<PgResult>, PgError> query_opt(std::string_view sql, const std::vector<PgParam>& params = {});
  // Runs statements without parameters (simple protocol; may hold several).
  Result<void, PgError> exec_script(std::string_view sql);
  // copy_in: runs `sql`, a "COPY ... FROM STDIN" in text format, and sends
  // `rows` as its data (one line per row, each field written by
  // append_copy_field, fields separated by tabs); the number of rows the
  // server took. On a failure the session is out of the copy again, and a
  // transaction it was in is aborted.
  Result<std::uint64_t, PgError> copy_in(std::string_view sql, std::string_view rows);

  // Whether the session is still usable (the socket is up and no
  // transaction was left broken).
  bool healthy() const;
  // healthy(), and nothing arrived while the session sat idle (a restarted
  // server's goodbye or closed socket shows up here).
  bool probe();
  bool in_transaction() const;
  // The session's socket descriptor, -1 when there is none.
  int socket_fd() const;
  // Lets go of the session without a word to the server and without closing
  // its socket: for a forked child, whose copy of the session is its
  // parent's (a goodbye from the child would end the parent's session).
  void abandon();

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  PgConnection(pg_conn* c, std::string secret) : conn_(c), secret_(std::move(secret)) {}
  PgError error_from(const pg_result* r) const;
  std::string scrub(std::string text) const;

  std::unique_ptr<pg_conn, Finish> conn_;
  std::string secret_;  // the password, for scrubbing texts
  std::map<std::string, std::string, std::less<>> prepared_;  // statement text -> its name on this session
  std::size_t statements_named_ = 0;  // names handed out on this session ("orvim_s{n}")
};

// Appends `p` to `line` as one field of COPY's text format: \N for NULL,
// a bytea in its hex input form, and every backslash, newline, carriage
// return and tab escaped, so no value can end its field or its row.
void append_copy_field(std::string& line, const PgParam& p);

// The elements of a one-dimensional text[] value in Postgres' binary array
// format (ndim, has-null flag, element type, then size and lower bound per
// dimension, then each element as a 32-bit length and its bytes). An empty
// array has no dimensions. NULL elements, more than one dimension and any
// length that runs past the end are refused.
Result<std::vector<std::string>, std::string> decode_binary_text_array(std::string_view bytes);

// The password of a conninfo string or URI, empty when it names none.
std::string conninfo_password(const std::string& conninfo);
// `text` with every occurrence of `secret` replaced by "***".
std::string scrub_secret(std::string text, std::string_view secret);

// check_conninfo: nothing when libpq can read `conninfo` as a connection
// string or URI, else its reason. The reason quotes the text it could not
// read, so the password, found there as written, is shown as "***".
Result<void, std::string> check_conninfo(const std::string& conninfo);

}  // namespace orvim::persist::store::postgres
