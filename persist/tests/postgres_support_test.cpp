// The Postgres test support when the server refuses a session. Under a
// parallel run the server can be out of connection slots for a moment; the
// support then waits for a slot, and a refusal that lasts fails the one test
// cleanly. (It used to hand out the failed result as a session, and the test
// binary died of a segmentation fault.)
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres::testing {
namespace {

class PostgresTestSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto server = server_dsn();
    if (!server) GTEST_SKIP() << kNoServer;
    server_ = *server;
    db_.emplace(server_);
    auto admin = PgConnection::connect(server_);
    ASSERT_TRUE(admin.has_value()) << admin.error().message;
    admin_.emplace(std::move(*admin));
    // The database goes away: every connect to it is refused from now on.
    ASSERT_TRUE(admin_->exec_script("DROP DATABASE " + db_->name() + " WITH (FORCE)").has_value());
  }

  std::string server_;
  std::optional<ScratchDatabase> db_;
  std::optional<PgConnection> admin_;
};

TEST_F(PostgresTestSupport, ALastingRefusalFailsTheTestWithTheServersText) {
  try {
    (void)db_->connect(std::chrono::milliseconds(200));
    FAIL() << "connected to a dropped database";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("connect to database " + db_->name() + ": ", 0), 0u) << what;
    EXPECT_NE(what.find("does not exist"), std::string::npos) << what;
    // A server address without a password has none to leak.
    if (const auto password = uri_password(server_); password && !password->empty()) {
      EXPECT_EQ(what.find(*password), std::string::npos) << "the password leaked";
    }
  }
}

TEST_F(PostgresTestSupport, AMomentaryRefusalIsWaitedOut) {
  std::thread comes_back([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(admin_->exec_script("CREATE DATABASE " + db_->name()).has_value());
  });
  auto c = db_->connect();
  comes_back.join();
  auto one = c.exec("SELECT 1 AS n");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(*one->row(0).i32("n"), 1);
}

}  // namespace
}  // namespace orvim::persist::store::postgres::testing
