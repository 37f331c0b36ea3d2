// DSN parsing and redaction for messages.
#include "persist/engine/dsn.hpp"

#include "base/log.hpp"
#include "persist/engine/config.hpp"

namespace orvim::persist::engine {

std::string dsn_for_message(std::string_view dsn) { return debug_quote(orvim::log::redact_dsn(dsn)); }

Result<Dsn, EngineError> parse_dsn(std::string_view dsn) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) return Dsn{DsnKind::Postgres, std::string(dsn)};
  if (dsn == "sqlite::memory:") return Dsn{DsnKind::SqliteMemory, {}};
  if (dsn.starts_with("sqlite://")) {
    if (dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:") return Dsn{DsnKind::SqliteMemory, {}};
    std::string_view rest = dsn.substr(9);
    // An empty name would make SQLite open a private temporary database,
    // which silently loses everything: refuse it like any unknown form.
    if (!rest.empty()) return Dsn{DsnKind::SqliteFile, std::string(rest)};
  }
  return unexpected(EngineError::invalid_argument(
      "unrecognized dsn scheme: " + dsn_for_message(dsn) +
      " (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or `sqlite::memory:`)"));
}

}  // namespace orvim::persist::engine
