// Test support for the Postgres back end: the server comes from
// ORVIM_TEST_POSTGRES_DSN (the test command starts one and sets it); every
// test gets a database of its own, created from that server's DSN and
// dropped at the end, so tests run in parallel without seeing each other.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "persist/store/postgres/client.hpp"

namespace orvim::persist::store::postgres::testing {

inline std::optional<std::string> server_dsn() {
  const char* v = std::getenv("ORVIM_TEST_POSTGRES_DSN");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline constexpr const char* kNoServer =
    "ORVIM_TEST_POSTGRES_DSN is not set: run the tests through scripts/test.sh, which starts a Postgres server";

// `dsn` (a postgres:// URI) with its database replaced by `database`.
inline std::string with_database(const std::string& dsn, const std::string& database) {
  const std::size_t scheme = dsn.find("://");
  const std::size_t query = dsn.find('?', scheme);
  const std::size_t slash = dsn.find('/', scheme + 3);
  std::string out = dsn.substr(0, slash == std::string::npos || slash > query ? query : slash);
  out += "/" + database;
  if (query != std::string::npos) out += dsn.substr(query);
  return out;
}

// Where the user info of a postgres:// URI lies: [begin, end) before the
// '@' that closes it, or nothing when the URI names no user (the server's
// address may come without one, and without a password: trust
// authentication, or the password from PGPASSWORD or a password file).
struct UserInfo {
  std::size_t begin = 0;
  std::size_t end = 0;
};
inline std::optional<UserInfo> uri_user_info(const std::string& dsn) {
  const std::size_t scheme = dsn.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::size_t begin = scheme + 3;
  const std::size_t authority_end = std::min(dsn.find_first_of("/?", begin), dsn.size());
  const std::size_t at = dsn.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < begin) return std::nullopt;
  return UserInfo{begin, at};
}

// The password written in a postgres:// URI, if it carries one.
inline std::optional<std::string> uri_password(const std::string& dsn) {
  const auto info = uri_user_info(dsn);
  if (!info) return std::nullopt;
  const std::size_t colon = dsn.find(':', info->begin);
  if (colon == std::string::npos || colon >= info->end) return std::nullopt;
  return dsn.substr(colon + 1, info->end - colon - 1);
}

// `dsn` (a postgres:// URI) with `password` in place of its password, or
// added to its user when it has none.
inline std::string with_password(const std::string& dsn, const std::string& password) {
  const auto info = uri_user_info(dsn);
  if (!info) {
    const std::size_t begin = dsn.find("://") + 3;
    return dsn.substr(0, begin) + ":" + password + "@" + dsn.substr(begin);
  }
  const std::size_t colon = dsn.find(':', info->begin);
  const std::size_t user_end = colon < info->end ? colon : info->end;
  return dsn.substr(0, user_end) + ":" + password + dsn.substr(info->end);
}

// A session on `dsn`, tried again for up to `patience`: when many tests run
// at once the server can be out of connection slots for a moment ("sorry,
// too many clients already"), which says nothing about the code under test.
inline Result<PgConnection, PgError> connect_patiently(const std::string& dsn,
                                                       std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto c = PgConnection::connect(dsn);
    if (c || std::chrono::steady_clock::now() >= give_up) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A database of its own for one test.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& server) : server_(server) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    name_ = "orvim_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
    auto admin = connect_patiently(server_);
    EXPECT_TRUE(admin.has_value()) << (admin ? "" : admin.error().message);
    if (admin) {
      auto made = admin->exec_script("CREATE DATABASE " + name_);
      EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    }
    dsn_ = with_database(server_, name_);
  }
  ~ScratchDatabase() {
    auto admin = connect_patiently(server_);
    if (admin) (void)admin->exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }

  // A session on this database. A connect that still fails after
  // `patience` throws: the test body ends there and GoogleTest reports the
  // exception as the test's failure. (Handing out the failed result as a
  // session would be undefined behaviour, and crashed whole test binaries.)
  PgConnection connect(std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
    auto c = connect_patiently(dsn_, patience);
    if (!c) throw std::runtime_error("connect to database " + name_ + ": " + c.error().message);
    return std::move(*c);
  }

 private:
  std::string server_;
  std::string name_;
  std::string dsn_;
};

}  // namespace orvim::persist::store::postgres::testing
