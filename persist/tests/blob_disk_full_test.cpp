// Blob reads on a full disk: every read that finds a row also writes its
// access record, and that write is what a full disk refuses. Reads must be
// answered anyway (the record dropped), writes must fail with an error that
// names the cause, and once there is room again accesses are counted again.
//
// SQLite: the database is opened through a VFS that wraps the system one and,
// while armed, refuses every write the way a full disk does: either with
// SQLITE_FULL, or with an I/O error whose system error is ENOSPC (how SQLite
// reports a failed write to the shared-memory index or a truncate).
// Postgres: triggers raise SQLSTATE 53100 (disk_full) on the blob tables,
// as the server does when it cannot extend a table file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "orvim-crypto/hash.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;
namespace pg = store::postgres;

// ---- a VFS whose writes fail while it is armed

// The result every write gives while armed (0: writes go through).
std::atomic<int> g_refuse_writes{0};
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_full_vfs{};
sqlite3_io_methods g_full_methods{};
constexpr const char* kFullVfsName = "orvim-test-disk-full";

// A file of this VFS: our header, then the system VFS's file.
struct FullFile {
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FullFile*>(f)->real; }

int full_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int full_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int full_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (const int rc = g_refuse_writes.load(); rc != 0) {
    errno = ENOSPC;
    return rc;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int full_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int full_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int full_file_size(sqlite3_file* f, sqlite3_int64* out) { return real_of(f)->pMethods->xFileSize(real_of(f), out); }
int full_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int full_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int full_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int full_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int full_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int full_device_chars(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int full_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, out);
}
int full_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void full_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int full_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int full_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int full_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

int full_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FullFile*>(file);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  const int rc = g_system_vfs->xOpen(g_system_vfs, name, ff->real, flags, out_flags);
  // Without methods SQLite never calls xClose, so none are set either.
  file->pMethods = ff->real->pMethods != nullptr ? &g_full_methods : nullptr;
  return rc;
}

// The system's error of the last failure: ENOSPC while armed, as after a
// write the disk refused.
int full_last_error(sqlite3_vfs*, int n, char* out) {
  if (g_refuse_writes.load() != 0) return ENOSPC;
  return g_system_vfs->xGetLastError(g_system_vfs, n, out);
}

void register_full_vfs() {
  static const bool done = [] {
    g_system_vfs = sqlite3_vfs_find(nullptr);
    g_full_vfs = *g_system_vfs;
    g_full_vfs.pNext = nullptr;
    g_full_vfs.zName = kFullVfsName;
    g_full_vfs.szOsFile = static_cast<int>(sizeof(FullFile)) + g_system_vfs->szOsFile;
    g_full_vfs.xOpen = full_open;
    g_full_vfs.xGetLastError = full_last_error;
    g_full_methods = {3,
                      full_close,
                      full_read,
                      full_write,
                      full_truncate,
                      full_sync,
                      full_file_size,
                      full_lock,
                      full_unlock,
                      full_check_reserved,
                      full_file_control,
                      full_sector_size,
                      full_device_chars,
                      full_shm_map,
                      full_shm_lock,
                      full_shm_barrier,
                      full_shm_unmap,
                      full_fetch,
                      full_unfetch};
    return sqlite3_vfs_register(&g_full_vfs, 0) == SQLITE_OK;
  }();
  ASSERT_TRUE(done);
}

// Arms the VFS for one scope.
struct DiskFull {
  explicit DiskFull(int rc) { g_refuse_writes.store(rc); }
  ~DiskFull() { g_refuse_writes.store(0); }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;
};

// ---- contents shared by both back ends

Digest digest_of(ByteSpan b) {
  const auto h = crypto::sha256(b);
  Digest d{};
  std::copy(h.begin(), h.end(), d.begin());
  return d;
}

Bytes bytes_of(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// What the disk-full tests store before the disk fills, and read after.
struct Contents {
  Bytes small = bytes_of(300, 1);
  Digest small_addr = digest_of(small);
  Bytes chunked = bytes_of(3000, 2);  // three chunks of 1000
  Digest chunked_addr{};
  std::array<std::uint8_t, 32> record_id{};
  std::array<std::uint8_t, kScopeNonceLen> nonce{};
  std::array<std::uint8_t, kScopeTagLen> tag{};
  Bytes ciphertext = bytes_of(48, 3);

  void store(BlobStore& s) {
    ASSERT_TRUE(s.store_blob_local(small_addr, BlobBody::inline_bytes(small), "text/plain").has_value());
    ChunkManifest m;
    std::vector<ChunkBody> bodies;
    for (std::size_t off = 0; off < chunked.size(); off += 1000) {
      Bytes piece(chunked.begin() + static_cast<std::ptrdiff_t>(off),
                  chunked.begin() + static_cast<std::ptrdiff_t>(off + 1000));
      m.chunks.push_back({digest_of(piece), 1000});
      bodies.push_back({digest_of(piece), BlobBody::inline_bytes(std::move(piece))});
    }
    m.total_size = chunked.size();
    auto put = s.put_blob_chunks(m, bodies);
    ASSERT_TRUE(put.has_value()) << put.error().display();
    chunked_addr = *put;
    record_id.fill(7);
    nonce.fill(8);
    tag.fill(9);
    ASSERT_TRUE(s.put_scope_blob(record_id, 3, nonce, ciphertext, tag, 1).has_value());
  }

  // Every read kind answers as with room to spare; `when` names the case.
  void expect_reads(BlobStore& s, const std::string& when) {
    SCOPED_TRACE(when);
    auto body = s.get_blob(small_addr);
    ASSERT_TRUE(body.has_value()) << body.error().display();
    ASSERT_TRUE(body->has_value() && (*body)->as_inline() != nullptr);
    EXPECT_EQ(*(*body)->as_inline(), small);

    auto has = s.has_blob(small_addr);
    ASSERT_TRUE(has.has_value()) << has.error().display();
    EXPECT_TRUE(*has);

    auto range = s.get_blob_range(small_addr, 10, 19);
    ASSERT_TRUE(range.has_value()) << range.error().display();
    EXPECT_EQ(std::get<Bytes>(**range), Bytes(small.begin() + 10, small.begin() + 20));

    // Across a chunk border: the chunk fetches are reads too.
    auto across = s.get_blob_range(chunked_addr, 990, 2009);
    ASSERT_TRUE(across.has_value()) << across.error().display();
    EXPECT_EQ(std::get<Bytes>(**across), Bytes(chunked.begin() + 990, chunked.begin() + 2010));

    auto unsatisfiable = s.get_blob_range(small_addr, 300, 400);
    ASSERT_FALSE(unsatisfiable.has_value());
    EXPECT_EQ(unsatisfiable.error().code(), "blob_range_not_satisfiable");

    auto symbol = s.get_scope_blob(record_id, 3);
    ASSERT_TRUE(symbol.has_value()) << symbol.error().display();
    ASSERT_TRUE(symbol->has_value());
    EXPECT_EQ((*symbol)->ciphertext, ciphertext);

    auto absent = s.get_blob(digest_of(bytes_of(5, 99)));
    ASSERT_TRUE(absent.has_value()) << absent.error().display();
    EXPECT_FALSE(absent->has_value());
  }

  // A write fails as a back-end error that names the full disk.
  void expect_write_names_the_cause(BlobStore& s, const std::string& when) {
    SCOPED_TRACE(when);
    const Bytes fresh = bytes_of(64, 42);
    auto put = s.store_blob_local(digest_of(fresh), BlobBody::inline_bytes(fresh), std::nullopt);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().code(), "blob_backend");
    EXPECT_NE(put.error().display().find("database or disk is full"), std::string::npos) << put.error().display();
  }
};

// ---- SQLite

class SqliteDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    register_full_vfs();
    dir_ = std::filesystem::temp_directory_path() /
           ("orvim-disk-full-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto o = sq::open_sqlite_store("file:" + (dir_ / "blobs.db").string() + "?vfs=" + kFullVfsName, false);
    ASSERT_TRUE(o.has_value()) << o.error().message;
    backend_ = std::make_shared<engine::SqliteBackend>(std::move(o->connection), false);
    store_ = std::make_unique<sq::SqliteBlobStore>(backend_->connection(),
                                                   sq::directory::SqliteDirectory::create(backend_->connection()));
  }
  void TearDown() override {
    store_.reset();
    backend_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::int64_t access_count(const Digest& d) {
    auto c = backend_->lock();
    auto st = c->prepare("SELECT access_count FROM federation_blobs WHERE sha256 = ?1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_all(ByteSpan(d.data(), d.size())).has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_int64(0);
  }

  std::filesystem::path dir_;
  std::shared_ptr<engine::SqliteBackend> backend_;
  std::unique_ptr<sq::SqliteBlobStore> store_;
};

TEST_F(SqliteDiskFull, ReadsAreAnsweredWritesNameTheCauseAndCountingResumes) {
  Contents c;
  ASSERT_NO_FATAL_FAILURE(c.store(*store_));
  c.expect_reads(*store_, "room to spare");
  // get_blob, has_blob and both range reads (the unsatisfiable one too)
  // each count once.
  const std::int64_t before = access_count(c.small_addr);
  EXPECT_EQ(before, 4);

  struct Refusal {
    int rc;
    const char* name;
  } refusals[] = {{SQLITE_FULL, "SQLITE_FULL"}, {SQLITE_IOERR_WRITE, "I/O error with ENOSPC"}};
  for (const auto& r : refusals) {
    DiskFull full(r.rc);
    c.expect_reads(*store_, r.name);
    c.expect_write_names_the_cause(*store_, r.name);
  }
  // The dropped records left nothing half-written; counting resumes.
  EXPECT_EQ(access_count(c.small_addr), before);
  ASSERT_TRUE(store_->get_blob(c.small_addr).has_value());
  EXPECT_EQ(access_count(c.small_addr), before + 1);
  const Bytes fresh = bytes_of(64, 42);
  EXPECT_TRUE(store_->store_blob_local(digest_of(fresh), BlobBody::inline_bytes(fresh), std::nullopt).has_value());
}

// ---- Postgres

TEST(PostgresDiskFull, ReadsAreAnsweredWritesNameTheCauseAndCountingResumes) {
  auto server = pg::testing::server_dsn();
  if (!server) GTEST_SKIP() << pg::testing::kNoServer;
  pg::testing::ScratchDatabase db(*server);
  auto opened = pg::open_postgres_store(db.dsn(), pg::PoolOptions{4, std::chrono::milliseconds(5000)});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  engine::BackendDispatch backend;
  backend.kind = engine::BackendKind::Postgres;
  backend.postgres = opened->backend;
  auto store = open_blob_store(backend, pg::PostgresDirectory::create(opened->backend));
  ASSERT_TRUE(store);
  Contents c;
  ASSERT_NO_FATAL_FAILURE(c.store(*store));

  auto admin = pg::testing::connect_patiently(db.dsn());
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  auto count = [&] {
    auto r = admin->query_opt("SELECT access_count FROM rododazaz.federation_blobs WHERE sha256 = $1",
                              {pg::PgParam::bytes(ByteSpan(c.small_addr.data(), c.small_addr.size()))});
    EXPECT_TRUE(r.has_value() && r->has_value());
    return *(*r)->row(0).i64("access_count");
  };
  // The server's own words when it cannot extend a file carry "No space left
  // on device"; the trigger's do not, so the cause must come from the code.
  ASSERT_TRUE(admin
                  ->exec_script(
                      "CREATE FUNCTION rododazaz.refuse_for_space() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                      "RAISE EXCEPTION 'could not extend file' USING ERRCODE = 'disk_full'; END $$; "
                      "CREATE TRIGGER full_blobs BEFORE INSERT OR UPDATE ON rododazaz.federation_blobs FOR EACH ROW "
                      "EXECUTE FUNCTION rododazaz.refuse_for_space(); "
                      "CREATE TRIGGER full_symbols BEFORE INSERT OR UPDATE ON rododazaz.federation_scope_blobs FOR "
                      "EACH ROW EXECUTE FUNCTION rododazaz.refuse_for_space()")
                  .has_value());
  c.expect_reads(*store, "disk_full");
  c.expect_write_names_the_cause(*store, "disk_full");
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(admin
                  ->exec_script("DROP TRIGGER full_blobs ON rododazaz.federation_blobs; DROP TRIGGER full_symbols ON "
                                "rododazaz.federation_scope_blobs")
                  .has_value());
  ASSERT_TRUE(store->get_blob(c.small_addr).has_value());
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace orvim::persist::blob
