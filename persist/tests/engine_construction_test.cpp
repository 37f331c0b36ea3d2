// The process-wide engine: attach/mismatch/closed rules, close and reset,
// the fork check, DSN forms, construction failures that leave the slot
// untouched, and the background tasks stopping when the engine closes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/engine/dsn.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

namespace orvim::persist::engine {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class FakeFreeBytes final : public FreeBytesSource {
 public:
  std::atomic<std::uint64_t> value{std::uint64_t{100} << 30};
  std::atomic<bool> fail{false};
  Result<std::uint64_t, std::string> free_bytes(const std::string&) override {
    if (fail) return unexpected(std::string("Input/output error"));
    return value.load();
  }
};

class EngineConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine::reset_engine();
    dir_ = std::filesystem::temp_directory_path() /
           ("engine_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_["ORVIM_DATA_DIR"] = (dir_ / "data").string();
  }
  void TearDown() override {
    Engine::reset_engine();
    std::filesystem::remove_all(dir_);
  }

  EngineOptions options(std::string dsn = "sqlite::memory:", std::string key = "deploy-key") {
    EngineOptions o;
    o.dsn = std::move(dsn);
    o.signing_key_id = std::move(key);
    o.worker_threads = 2;
    auto env = env_;
    o.env = [env](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.keyring_factory = [](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
      return std::shared_ptr<keyring::HardwareSigner>();
    };
    o.retry_sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  std::string write_file(const std::string& name, std::size_t len, std::uint8_t fill) {
    const auto p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    for (std::size_t i = 0; i < len; ++i) f.put(static_cast<char>(fill + i));
    return p.string();
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(EngineConstruction, SameIdentityAttachesOtherIdentityIsRefusedClosedRefuses) {
  auto a = Engine::open(options());
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(a->check().has_value());

  // Same identity, other non-identity settings: the same engine, silently.
  auto o = options();
  o.cache.cache_mode = "proxy";
  o.disk_pressure = DiskPressureOverrides{};
  o.disk_pressure_refusal = std::string(kDiskPressureNotDict);  // only a build reads it
  auto b = Engine::open(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->cell(), b->cell());
  EXPECT_EQ(b->cache_budget_bytes(), kUnboundedBudget);  // the first construction's setting stays

  // An absent and an empty local key id are the same identity.
  auto c = options();
  c.local_key_id = "";
  EXPECT_EQ(engine_fingerprint(c), engine_fingerprint(options()));

  for (auto other : {options("sqlite::memory:", "other-key"), options("sqlite://:memory:")}) {
    auto m = Engine::open(other);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, EngineErrorKind::ConfigMismatch);
    EXPECT_EQ(m.error().message,
              "Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
              "hosts exactly one persist engine — attach to the existing one, or close() it before constructing a "
              "differently-configured engine.");
  }

  auto h = b->engine_handle();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(b->close().has_value());
  EXPECT_TRUE(a->is_closed());
  EXPECT_TRUE(h->is_closed());
  auto closed = a->check();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, EngineErrorKind::Closed);
  EXPECT_EQ(closed.error().message, "engine has been closed — construct a new Engine(...)");
  EXPECT_FALSE(a->engine_handle().has_value());
  EXPECT_TRUE(a->close().has_value());  // a second close is a no-op

  // After close any configuration builds a new engine.
  auto d = Engine::open(options("sqlite:///:memory:", "other-key"));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_NE(d->cell(), a->cell());
  EXPECT_FALSE(d->is_closed());
  EXPECT_TRUE(a->is_closed());
}

TEST_F(EngineConstruction, TheBackEndIsMigratedAndConfigured) {
  const auto file = dir_ / "store.db";
  auto e = Engine::open(options("sqlite://" + file.string()));
  ASSERT_TRUE(e.has_value()) << e.error().message;
  ASSERT_EQ(e->backend().kind, BackendKind::Sqlite);
  const auto& b = e->backend().sqlite;
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->in_memory());
  EXPECT_EQ(b->inline_cap(), 1048576u);
  EXPECT_EQ(b->cache_ttl().count(), 30);
  EXPECT_EQ(b->cache_bucket_width().count(), 3600);
  // A file database checkpoints its log off the write path.
  EXPECT_NE(b->connection()->wal_checkpointer(), nullptr);
  auto query_int = [&](std::string_view sql) -> std::int64_t {
    auto conn = b->lock();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_int64(0);
  };
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM orvim_persist_schema_history"),
            static_cast<std::int64_t>(store::sqlite::kSqliteMigrationCount));
  EXPECT_EQ(query_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int("PRAGMA busy_timeout"), 30000);
  {
    auto conn = b->lock();
    auto st = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.has_value() && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "wal");
  }
  // The directory works on the same connection.
  ASSERT_NE(e->directory(), nullptr);
  EXPECT_EQ(e->directory().get(), static_cast<federation::FederationDirectory*>(e->sqlite_directory().get()));
  auto missing = e->directory()->lookup_public_key("nobody-aaaaaaaaaa");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Reopening the same file after close runs no migration twice.
  ASSERT_TRUE(e->close().has_value());
  e = Engine::open(options("sqlite://" + file.string()));
  ASSERT_TRUE(e.has_value()) << e.error().message;
  auto conn = e->backend().sqlite->lock();
  auto st = conn->prepare("SELECT COUNT(*) FROM orvim_persist_schema_history");
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0), static_cast<std::int64_t>(store::sqlite::kSqliteMigrationCount));
}

TEST_F(EngineConstruction, CloseRefusedWhileConsumersRegisteredUnlessForced) {
  auto e = Engine::open(options());
  ASSERT_TRUE(e.has_value());
  e->register_consumer("zeta");
  e->register_consumer("alpha");
  auto r = e->close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EngineErrorKind::Backend);
  EXPECT_EQ(r.error().message,
            "close() refused — 2 consumer(s) still registered: [alpha, zeta]. Each adapter must "
            "deregister_consumer() on teardown, or pass force=True to close anyway.");
  EXPECT_FALSE(e->is_closed());
  EXPECT_TRUE(e->deregister_consumer("zeta"));
  EXPECT_FALSE(e->deregister_consumer("zeta"));
  EXPECT_EQ(e->consumer_count(), 1u);
  ASSERT_TRUE(e->close(/*force=*/true).has_value());
  EXPECT_TRUE(e->is_closed());
}

TEST_F(EngineConstruction, ResetEngineClosesAndFreesTheSlot) {
  Engine::reset_engine();  // nothing there: no effect
  auto e = Engine::open(options());
  ASSERT_TRUE(e.has_value());
  Engine::reset_engine();
  EXPECT_TRUE(e->is_closed());
  auto f = Engine::open(options("sqlite:///" + (dir_ / "x.db").string(), "k2"));
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "x.db"));
}

TEST_F(EngineConstruction, UseAfterForkIsRefusedNamingBothPids) {
  auto e = Engine::open(options());
  ASSERT_TRUE(e.has_value());
  const auto parent = static_cast<std::uint32_t>(::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = e->check();
    const std::string want = "engine was constructed in pid " + std::to_string(parent) + " but used in pid " +
                             std::to_string(::getpid()) +
                             " — a Boost.Asio runtime does not survive fork(); construct the Engine after all forking "
                             "is done, or set the process multiprocessing start method to 'spawn'";
    const bool ok = !r.has_value() && r.error().kind == EngineErrorKind::UsedAcrossFork && r.error().message == want &&
                    !e->is_closed();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(e->check().has_value());
}

TEST(EngineDsn, FormsAndRefusals) {
  struct Case {
    std::string dsn;
    std::optional<DsnKind> kind;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"postgres://host/db", DsnKind::Postgres, "postgres://host/db"},
      {"postgresql://host/db", DsnKind::Postgres, "postgresql://host/db"},
      {"sqlite::memory:", DsnKind::SqliteMemory, ""},
      {"sqlite://:memory:", DsnKind::SqliteMemory, ""},
      {"sqlite:///:memory:", DsnKind::SqliteMemory, ""},
      {"sqlite:///tmp/x.db", DsnKind::SqliteFile, "/tmp/x.db"},
      {"sqlite://relative.db", DsnKind::SqliteFile, "relative.db"},
      {"sqlite:/tmp/x.db", std::nullopt, ""},
      {"SQLITE:///x", std::nullopt, ""},
      {"mysql://x", std::nullopt, ""},
      {"sqlite:", std::nullopt, ""},
      {"sqlite://", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_dsn(c.dsn);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.dsn;
      EXPECT_EQ(r->kind, *c.kind) << c.dsn;
      EXPECT_EQ(r->path, c.path) << c.dsn;
    } else {
      ASSERT_FALSE(r.has_value()) << c.dsn;
      EXPECT_EQ(r.error().kind, EngineErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message, "unrecognized dsn scheme: \"" + c.dsn +
                                       "\" (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
                                       "`sqlite::memory:`)");
    }
  }
  // A password never reaches a message.
  auto r = parse_dsn("mysql://admin:hunter2@db.example/app");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
  EXPECT_NE(r.error().message.find("admin:***@db.example"), std::string::npos) << r.error().message;
  auto kw = parse_dsn("host=db password=hunter2 dbname=app");
  ASSERT_FALSE(kw.has_value());
  EXPECT_EQ(kw.error().message.find("hunter2"), std::string::npos) << kw.error().message;
}

TEST_F(EngineConstruction, FailedConstructionLeavesTheSlotEmpty) {
  struct Case {
    std::string name;
    std::function<void(EngineOptions&)> change;
    EngineErrorKind kind;
    std::string message;
  };
  const std::string seed5 = write_file("short.seed", 5, 1);
  const std::vector<Case> cases = {
      {"postgres unreachable",
       [](EngineOptions& o) { o.dsn = "postgresql://u:hunter2@127.0.0.1:1/db?connect_timeout=2"; },
       EngineErrorKind::Backend, ""},
      {"unknown scheme", [](EngineOptions& o) { o.dsn = "sqlite:/x.db"; }, EngineErrorKind::InvalidArgument,
       "unrecognized dsn scheme: \"sqlite:/x.db\" (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
       "`sqlite::memory:`)"},
      {"sqlite open", [this](EngineOptions& o) { o.dsn = "sqlite://" + (dir_ / "missing" / "x.db").string(); },
       EngineErrorKind::Backend, ""},
      {"keyring", [](EngineOptions& o) {
         o.keyring_factory = [](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
           return unexpected(std::string("keychain locked"));
         };
       }, EngineErrorKind::Backend, "orvim-keyring: keychain locked"},
      {"half local pair", [](EngineOptions& o) { o.local_key_id = "node"; }, EngineErrorKind::InvalidArgument,
       "local_key_id and local_key_path must both be provided or both omitted"},
      {"pqc without local", [](EngineOptions& o) { o.local_pqc_key_path = "/x"; }, EngineErrorKind::InvalidArgument,
       "local_pqc_key_* requires local_key_id + local_key_path"},
      {"short seed", [&](EngineOptions& o) {
         o.local_key_id = "node";
         o.local_key_path = seed5;
       }, EngineErrorKind::InvalidArgument, "seed wrong length: got 5 bytes from " + seed5 + ", expected 32"},
      {"half pqc pair", [this](EngineOptions& o) {
         o.local_key_id = "node";
         o.local_key_path = write_file("ok.seed", 32, 7);
         o.local_pqc_key_id = "node-pq";
       }, EngineErrorKind::InvalidArgument, "pqc_key_id and pqc_key_path must both be provided or both omitted"},
      {"bad cache mode", [](EngineOptions& o) { o.cache.cache_mode = "lru"; }, EngineErrorKind::InvalidArgument,
       "invalid cache_mode \"lru\" (expected proxy|cache|server)"},
      {"bad disk override", [](EngineOptions& o) {
         o.disk_pressure = DiskPressureOverrides{{"warn_free_bytes", OverrideValue::other()}};
       }, EngineErrorKind::InvalidArgument, "disk_pressure.warn_free_bytes must be a byte string or int"},
      {"disk overrides not a mapping",
       [](EngineOptions& o) { o.disk_pressure_refusal = std::string(kDiskPressureNotDict); },
       EngineErrorKind::InvalidArgument, "disk_pressure must be a dict of overrides"},
      {"misspelt disk override", [](EngineOptions& o) {
         o.disk_pressure = DiskPressureOverrides{{"warn_bytes", OverrideValue::of_text("3GiB")}};
       }, EngineErrorKind::InvalidArgument,
       "disk_pressure: unknown key \"warn_bytes\" (accepted: warn_free_bytes, crit_free_bytes, stop_free_bytes, "
       "host_at_risk_bytes, poll_interval, monitor_path)"},
      {"malformed cache variable", [](EngineOptions& o) {
         o.env = [base = o.env](std::string_view k) -> std::optional<std::string> {
           if (k == "ORVIM_PERSIST_CACHE_BYTES") return "lots";
           return base(k);
         };
       }, EngineErrorKind::InvalidArgument, "ORVIM_PERSIST_CACHE_BYTES: invalid byte size \"lots\": no numeric component"},
      {"malformed disk variable", [](EngineOptions& o) {
         o.env = [base = o.env](std::string_view k) -> std::optional<std::string> {
           if (k == "ORVIM_PERSIST_DISK_WARN_BYTES") return "lots";
           return base(k);
         };
       }, EngineErrorKind::InvalidArgument,
       "ORVIM_PERSIST_DISK_WARN_BYTES: invalid byte size \"lots\": no numeric component"},
      {"empty signing key id", [](EngineOptions& o) { o.signing_key_id.clear(); }, EngineErrorKind::InvalidArgument,
       "signing_key_id must not be empty: it names the keyring key the engine signs with"},
  };
  const std::size_t before = thread_count();
  for (const auto& c : cases) {
    auto o = options("sqlite::memory:", "key-" + c.name);
    c.change(o);
    auto r = Engine::open(o);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << c.name;
  }
  // Every half-built runtime is released; a thread may take a moment to
  // leave the task list under a sanitizer, but none may stay.
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    settled = thread_count() <= before;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled);
  // The slot is still empty: any identity can be built now.
  EXPECT_TRUE(Engine::open(options("sqlite::memory:", "fresh")).has_value());
}

TEST_F(EngineConstruction, KeyringSignerRetriedThreeTimesUnderTheBootstrapLock) {
  auto o = options();
  auto calls = std::make_shared<int>(0);
  auto pauses = std::make_shared<std::vector<std::int64_t>>();
  const auto lock_path = dir_ / "data" / ".persist-bootstrap.lock";
  auto lock_seen = std::make_shared<bool>(false);
  o.keyring_factory = [=](std::string_view key) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    EXPECT_EQ(key, "deploy-key");
    // While the factory runs, the lock is held: another taker times out.
    *lock_seen = !FileLock::acquire(lock_path, 1ms).has_value();
    if (++*calls < 3) return unexpected(std::string("transient ") + std::to_string(*calls));
    return std::shared_ptr<keyring::HardwareSigner>();
  };
  o.retry_sleep = [=](std::chrono::milliseconds d) { pauses->push_back(d.count()); };
  auto e = Engine::open(o);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(*calls, 3);
  EXPECT_EQ(*pauses, (std::vector<std::int64_t>{200, 500}));
  EXPECT_TRUE(*lock_seen);
  EXPECT_TRUE(FileLock::acquire(lock_path, 1ms).has_value());  // released afterwards
  Engine::reset_engine();

  *calls = 0;
  pauses->clear();
  o.keyring_factory = [=](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    return unexpected(std::string("attempt ") + std::to_string(++*calls));
  };
  auto f = Engine::open(o);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "orvim-keyring: attempt 4");
  EXPECT_EQ(*pauses, (std::vector<std::int64_t>{200, 500, 1000}));
}

// The signer start and its lock are reported under the Python module's own
// target, beside the signer report, so a host that follows that one target
// sees why a construction paused or went on without the lock.
TEST_F(EngineConstruction, SignerStartEventsUseTheModuleTarget) {
  struct Seen {
    orvim::log::Level level;
    std::string target, message, attempt;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  const std::set<std::string> watched = {"orvim-persist: signer init transient failure, retrying",
                                         "orvim-persist: signer recovered after retry",
                                         "orvim-persist: bootstrap flock acquired",
                                         "bootstrap lock dir creation failed — proceeding without advisory lock"};
  orvim::log::set_sink([&](const orvim::log::Event& e) {
    if (!watched.contains(std::string(e.message))) return;
    std::string attempt;
    for (const auto& f : e.fields)
      if (f.name == "attempt") attempt = f.value;
    std::lock_guard l(mu);
    seen.push_back({e.level, std::string(e.target), std::string(e.message), attempt});
  });
  auto o = options();
  auto calls = std::make_shared<int>(0);
  o.keyring_factory = [=](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    if (++*calls < 2) return unexpected(std::string("transient"));
    return std::shared_ptr<keyring::HardwareSigner>();
  };
  auto e = Engine::open(o);
  Engine::reset_engine();
  env_["ORVIM_DATA_DIR"] = write_file("not-a-dir", 1, 0);
  auto f = Engine::open(options());
  orvim::log::clear_sink();
  ASSERT_TRUE(e.has_value()) << e.error().message;
  ASSERT_TRUE(f.has_value()) << f.error().message;

  using orvim::log::Level;
  const std::vector<std::tuple<Level, std::string, std::string>> want = {
      {Level::Debug, "orvim-persist: bootstrap flock acquired", ""},
      {Level::Warn, "orvim-persist: signer init transient failure, retrying", "1"},
      {Level::Info, "orvim-persist: signer recovered after retry", "2"},
      {Level::Warn, "bootstrap lock dir creation failed — proceeding without advisory lock", ""}};
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].level, std::get<0>(want[i])) << seen[i].message;
    EXPECT_EQ(seen[i].message, std::get<1>(want[i]));
    EXPECT_EQ(seen[i].attempt, std::get<2>(want[i])) << seen[i].message;
    EXPECT_EQ(seen[i].target, "orvim_persist") << seen[i].message;
  }
}

TEST_F(EngineConstruction, BootstrapLockWaitIsBoundedAndLivesInTheDataDirectory) {
  std::filesystem::create_directories(dir_ / "data");
  const auto lock_path = dir_ / "data" / ".persist-bootstrap.lock";
  auto held = FileLock::acquire(lock_path, 1ms);
  ASSERT_TRUE(held.has_value());
  auto o = options();
  o.bootstrap_lock_wait = 50ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = Engine::open(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Backend);
  EXPECT_TRUE(r.error().message.starts_with("bootstrap lock: ")) << r.error().message;
  EXPECT_NE(r.error().message.find(lock_path.string()), std::string::npos) << r.error().message;
}

TEST_F(EngineConstruction, UnusableDataDirectoryGoesOnWithoutTheLockAndSaysSo) {
  // A regular file where the data directory should be: no lock can be
  // taken there, which is reported and does not stop the start.
  const auto blocker = write_file("not-a-dir", 1, 0);
  std::vector<std::string> warnings;
  std::mutex mu;
  orvim::log::set_sink([&](const orvim::log::Event& e) {
    std::lock_guard l(mu);
    if (e.level == orvim::log::Level::Warn) warnings.emplace_back(e.message);
  });
  auto lock = acquire_bootstrap_lock(blocker, 50ms);
  env_["ORVIM_DATA_DIR"] = blocker;
  auto e = Engine::open(options());
  orvim::log::clear_sink();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_FALSE(lock->has_value());
  ASSERT_TRUE(e.has_value()) << e.error().message;
  std::lock_guard l(mu);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "bootstrap lock dir creation failed — proceeding without advisory lock");
}

TEST_F(EngineConstruction, LocalSignerLoadedFromSeedFiles) {
  auto o = options();
  o.local_key_id = "node";
  o.local_key_path = write_file("ed.seed", 32, 1);
  o.local_pqc_key_id = "node-pq";
  o.local_pqc_key_path = write_file("pq.seed", 32, 9);
  auto e = Engine::open(o);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  const auto& ls = e->local_signer();
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->key_id(), "node");
  EXPECT_EQ(ls->pqc_key_id(), "node-pq");
  EXPECT_EQ(ls->public_key().size(), 32u);
  EXPECT_TRUE(ls->derived_key_id().starts_with("node-"));
  ASSERT_TRUE(ls->pqc_public_key().has_value());
  EXPECT_EQ(ls->pqc_public_key()->size(), 1952u);
}

TEST_F(EngineConstruction, PostQuantumBackfillRunsOnceOnlyWithAPqcHalfAndTheFlag) {
  const auto ed = write_file("ed.seed", 32, 1);
  const auto pq = write_file("pq.seed", 32, 9);
  struct Case {
    bool flag;
    bool pqc_half;
    bool fails_later;
    int want;
  };
  for (const auto& c : std::vector<Case>{{true, true, false, 1}, {false, true, false, 0}, {true, false, false, 0},
                                         {true, true, true, 0}}) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto o = options();
    o.pqc_sweep_on_init = c.flag;
    o.local_key_id = "node";
    o.local_key_path = ed;
    if (c.pqc_half) {
      o.local_pqc_key_id = "node-pq";
      o.local_pqc_key_path = pq;
    }
    if (c.fails_later) o.cache.cache_mode = "lru";
    o.pqc_sweep = [runs](const BackendDispatch& b, const DirectoryRef& d, const std::shared_ptr<const LocalSigner>& s) {
      EXPECT_NE(b.sqlite, nullptr);
      EXPECT_NE(d, nullptr);
      EXPECT_EQ(s->pqc()->key_id(), "node-pq");
      ++*runs;
    };
    auto e = Engine::open(o);
    EXPECT_EQ(e.has_value(), !c.fails_later);
    for (int i = 0; i < 1000 && runs->load() < c.want; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs->load(), c.want) << c.flag << c.pqc_half << c.fails_later;
    Engine::reset_engine();
  }
}

TEST_F(EngineConstruction, SweeperRunsOnlyForBoundedBudgetsAndStopsOnClose) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto o = options();
  o.cache.cache_mode = "proxy";
  o.cache.cache_ttl_seconds = 0;  // 1 s cadence
  o.sweep_pass = [passes](const BackendDispatch& b, const DirectoryRef& d, const ReplicationConfig& c,
                          const std::shared_ptr<LocalSigner>&) -> Result<std::uint64_t, std::string> {
    EXPECT_EQ(b.kind, BackendKind::Sqlite);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(c.storage_budget_bytes, 104857600ULL);
    ++*passes;
    return 0;
  };
  auto e = Engine::open(o);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->replication_config().sweep_interval.count(), 1);
  EXPECT_DOUBLE_EQ(e->replication_config().steady_state_utilization, 0.5);
  ASSERT_TRUE(e->eviction_sweeper_running());
  for (int i = 0; i < 1000 && passes->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(passes->load(), 1);

  // Re-setting a bounded budget replaces the sweeper: exactly one runs.
  auto first = e->eviction_sweeper_task();
  e->set_storage_budget_bytes(5000);
  EXPECT_TRUE(first.wait_for(5s));
  EXPECT_TRUE(e->eviction_sweeper_running());
  EXPECT_EQ(e->cache_budget_bytes(), 5000u);
  // The unbounded budget stops it.
  auto second = e->eviction_sweeper_task();
  e->set_storage_budget_bytes(kUnboundedBudget);
  EXPECT_TRUE(second.wait_for(5s));
  EXPECT_FALSE(e->eviction_sweeper_running());

  e->set_storage_budget_bytes(1000);
  auto third = e->eviction_sweeper_task();
  ASSERT_TRUE(third.valid());
  ASSERT_TRUE(e->close().has_value());
  EXPECT_TRUE(third.wait_for(5s));
  Engine::reset_engine();

  // Disabled, or an unbounded mode: no sweeper at all.
  for (auto change : std::vector<std::function<void(EngineOptions&)>>{
           [](EngineOptions& x) { x.replication_sweeper_enabled = false; },
           [](EngineOptions& x) { x.cache.cache_mode = "server"; },
           [](EngineOptions& x) { x.cache.cache_mode.reset(); }}) {
    auto p = options();
    p.cache.cache_mode = "cache";
    change(p);
    auto g = Engine::open(p);
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->eviction_sweeper_running());
    Engine::reset_engine();
  }
}

TEST_F(EngineConstruction, DiskPollerFollowsTheSourceAndStopsOnClose) {
  // Without disk settings there is no monitor.
  {
    auto e = Engine::open(options());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->disk_pressure_monitor(), nullptr);
    EXPECT_EQ(e->disk_pressure_state(), kNoMonitorSnapshot);
    EXPECT_FALSE(e->disk_poller_task().valid());
    Engine::reset_engine();
  }
  const std::size_t before = thread_count();
  auto source = std::make_shared<FakeFreeBytes>();
  {
    auto o = options();
    o.free_bytes = source;
    o.disk_pressure = DiskPressureOverrides{{"poll_interval", OverrideValue::of_int(0)},
                                            {"warn_free_bytes", OverrideValue::of_text("3GiB")}};
    o.min_disk_poll_interval = 5ms;
    auto e = Engine::open(o);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->disk_pressure_monitor()->monitor_path(), (dir_ / "data").string());
    EXPECT_EQ(e->disk_pressure_state().tier, DiskTier::Normal);
    EXPECT_EQ(e->disk_pressure_state().free_bytes, std::uint64_t{100} << 30);

    source->value = std::uint64_t{2} << 30;  // under the 3 GiB warn threshold
    for (int i = 0; i < 1000 && e->disk_pressure_state().tier != DiskTier::Warn; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(e->disk_pressure_state().tier, DiskTier::Warn);

    auto poller = e->disk_poller_task();
    ASSERT_TRUE(poller.valid());
    EXPECT_FALSE(poller.is_finished());
    ASSERT_TRUE(e->close().has_value());
    ASSERT_TRUE(poller.wait_for(5s));
    const auto count = e->disk_pressure_monitor()->refresh_count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(e->disk_pressure_monitor()->refresh_count(), count);
  }
  // Every handle gone: the runtime's workers are joined.
  bool settled = false;
  for (int i = 0; i < 1000 && !settled; ++i) {
    settled = thread_count() <= before;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled);
}

TEST_F(EngineConstruction, ExecutorRecordAndTrustThreshold) {
  auto e = Engine::open(options());
  ASSERT_TRUE(e.has_value());
  AsyncExecutor ex = e->executor();
  EXPECT_EQ(ex.vtable->abi_version, 1u);
  std::atomic<bool> ran{false};
  ex.vtable->spawn(ex.data, make_function_task([&] { ran = true; }));
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran.load());
  ex.vtable->drop(ex.data);

  for (auto [in, want] : std::vector<std::pair<double, double>>{{1.5, 1.0}, {-2.0, 0.0}, {0.25, 0.25}}) {
    e->set_trust_threshold(in);
    EXPECT_DOUBLE_EQ(e->replication_config().trust_threshold, want);
  }
  e->set_trust_threshold(std::nan(""));
  EXPECT_TRUE(std::isnan(e->replication_config().trust_threshold));
}

}  // namespace
}  // namespace orvim::persist::engine
