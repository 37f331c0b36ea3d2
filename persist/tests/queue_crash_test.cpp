// Crash safety of the queue shared by processes, on a SQLite file and on a
// Postgres database: a worker killed with SIGKILL between its claim and its
// delivery report loses nothing (the row comes back after the lease and is
// delivered once more), rows it delivered stay delivered, and claimers in
// separate processes never take the same row.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/queue.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/tests/queue_backends.hpp"

namespace orvim::persist::queue::testing {
namespace {

// The name a worker's Postgres sessions carry, so the host can see them end.
constexpr const char* kWorkerApplication = "orvim_crash_worker";

// The queue of a process of its own over the bed's store: a new SQLite
// connection to the file, or a new Postgres pool on the database.
std::unique_ptr<OutboundQueue> own_queue(const StoreBed& b) {
  if (b.kind == Backend::Sqlite) {
    auto c = store::sqlite::Connection::open(b.tmp.file("q.db"));
    if (!c || !c->apply_pragmas()) return nullptr;
    return std::make_unique<SqliteOutboundQueue>(std::make_shared<store::sqlite::GuardedConnection>(std::move(*c)),
                                                 nullptr);
  }
  const std::string dsn = b.db->dsn() + (b.db->dsn().find('?') == std::string::npos ? "?" : "&") +
                          "application_name=" + kWorkerApplication;
  auto opened = pg::open_postgres_store(dsn, pg::PoolOptions{2, std::chrono::milliseconds(5000)});
  if (!opened) return nullptr;
  return std::make_unique<pg::PostgresOutboundQueue>(opened->backend, nullptr);
}

// A worker process on its own connection: claims one row at a time under a
// lease of `lease_s`, writes "C{id}\n" to `out` once claimed, waits up to
// `max_pause_us` (the window in which a kill lands "between claim and
// delivery"), reports delivery and writes "D{id}\n". Never returns.
[[noreturn]] void worker(const StoreBed& b, int out, std::int64_t lease_s, int max_pause_us, unsigned seed) {
  auto own = own_queue(b);
  if (!own) ::_exit(3);
  OutboundQueue& q = *own;
  std::mt19937 rng(seed);
  for (;;) {
    auto claimed = q.claim_pending_outbound(1, lease_s, "worker-" + std::to_string(::getpid()));
    if (!claimed) ::_exit(4);
    if (claimed->empty()) ::_exit(0);
    const std::string id = (*claimed)[0].queue_id;
    const std::string c_line = "C" + id + "\n";
    if (::write(out, c_line.data(), c_line.size()) < 0) ::_exit(5);
    if (max_pause_us > 0) ::usleep(rng() % static_cast<unsigned>(max_pause_us));
    if (!q.mark_transport_delivered(id, "tcp")) ::_exit(6);
    const std::string d_line = "D" + id + "\n";
    if (::write(out, d_line.data(), d_line.size()) < 0) ::_exit(5);
  }
}

// Everything the worker wrote to the pipe, as (claimed, delivered) id sets.
// `all` holds what was already read before the kill.
std::pair<std::vector<std::string>, std::set<std::string>> drain(int fd, std::string all = {}) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> claimed;
  std::set<std::string> delivered;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last line was never acted on
    const std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() < 2) continue;
    (line[0] == 'C' ? claimed.push_back(line.substr(1)) : (void)delivered.insert(line.substr(1)));
  }
  return {claimed, delivered};
}

// Waits until the killed worker's Postgres sessions are gone. A statement
// the worker sent just before the kill still runs, and commits, on the
// server: a backend notices that its client died only when it next reads.
// Until the sessions end, the store can still change under the host.
void await_worker_sessions_closed(StoreBed& b) {
  if (b.kind != Backend::Postgres) return;
  const std::string sql = std::string("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() ") +
                          "AND application_name = '" + kWorkerApplication + "'";
  for (int i = 0; i < 3000; ++i) {
    auto r = b.admin->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (*r->row(0).i64("n") == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the killed worker's sessions are still open after 30 s";
}

class QueueCrash : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres && !pg::testing::server_dsn()) GTEST_SKIP() << pg::testing::kNoServer;
  }
};

TEST_P(QueueCrash, AWorkerKilledMidFlightLosesNothing) {
  std::mt19937 rng(20261214);
  std::size_t by_worker_total = 0, killed_mid_flight = 0;
  for (int round = 0; round < 12; ++round) {
    StoreBed b;
    ASSERT_TRUE(b.open(GetParam()));
    constexpr int kRows = 40;
    std::vector<std::string> ids;
    for (int i = 0; i < kRows; ++i) ids.push_back(b.enqueue("{\"n\":" + std::to_string(i) + "}", false));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      worker(b, fds[1], /*lease_s=*/1, /*max_pause_us=*/2000, static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    // A random kill point: after the worker's k-th claim (so a slow start
    // under sanitizers or load cannot leave the round without one), then a
    // random pause that may or may not cover the claimed row's delivery.
    const std::size_t k = 1 + rng() % kRows;
    std::string seen;
    std::size_t claims_seen = 0;
    bool line_start = true;
    char buf[256];
    while (claims_seen < k) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;  // the worker ran out of rows
      for (ssize_t i = 0; i < n; ++i) {
        claims_seen += line_start && buf[i] == 'C' ? 1 : 0;
        line_start = buf[i] == '\n';
      }
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    await_worker_sessions_closed(b);
    auto [claimed, delivered] = drain(fds[0], std::move(seen));
    ::close(fds[0]);

    // What the store says the worker finished: a delivery can commit just
    // before the kill, without its pipe line.
    std::set<std::string> finished;
    for (const auto& id : ids) {
      if (b.status(id).status == OutboundStatus::Delivered) finished.insert(id);
    }
    for (const auto& id : delivered) EXPECT_EQ(finished.count(id), 1u) << id;

    // The host's clock moves past every lease the worker held.
    b.set_now_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 2000);
    ASSERT_TRUE(b.q->sweep_expired_claims().has_value());
    std::set<std::string> redelivered;
    for (;;) {
      auto again = b.q->claim_pending_outbound(10, 30, "host");
      ASSERT_TRUE(again.has_value());
      if (again->empty()) break;
      for (const auto& r : *again) {
        ASSERT_TRUE(b.q->mark_transport_delivered(r.queue_id, "tcp").has_value());
        redelivered.insert(r.queue_id);
      }
    }
    for (const auto& id : ids) {
      const OutboundRow r = b.status(id);
      ASSERT_EQ(r.status, OutboundStatus::Delivered) << "round " << round << " id " << id;
      const bool by_worker = finished.count(id) != 0;
      by_worker_total += by_worker ? 1 : 0;
      // Delivered exactly once: by the worker, or by the host afterwards.
      EXPECT_NE(by_worker, redelivered.count(id) != 0) << id;
      if (by_worker) {
        EXPECT_EQ(r.attempt_count, 1) << id;
      }
    }
    // Whatever the worker had claimed but not reported came back to the host.
    for (const auto& id : claimed) {
      if (finished.count(id) == 0) {
        ++killed_mid_flight;
        EXPECT_EQ(redelivered.count(id), 1u) << id;
      }
    }
    if (b.kind == Backend::Sqlite) {
      auto c = b.conn->lock();
      auto check = c->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check && *check->step());
      EXPECT_EQ(check->column_text(0), "ok");
    }
  }
  // The kill points covered both sides: rows the worker finished, and rows
  // it held claimed when it died.
  EXPECT_GT(by_worker_total, 0u);
  EXPECT_GT(killed_mid_flight, 0u);
}

TEST_P(QueueCrash, ClaimersInSeparateProcessesGetDisjointRows) {
  StoreBed b;
  ASSERT_TRUE(b.open(GetParam()));
  constexpr int kRows = 120;
  for (int i = 0; i < kRows; ++i) b.enqueue("{\"n\":" + std::to_string(i) + "}", false);
  std::vector<std::pair<pid_t, int>> children;
  for (unsigned w = 0; w < 3; ++w) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      worker(b, fds[1], 60, 0, w);
    }
    ::close(fds[1]);
    children.emplace_back(child, fds[0]);
  }
  std::vector<std::string> all;
  for (auto [pid, fd] : children) {
    auto [claimed, delivered] = drain(fd);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    all.insert(all.end(), claimed.begin(), claimed.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kRows));
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueCrash, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvim::persist::queue::testing
