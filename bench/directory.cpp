// The federation directory holding 10,000 registered keys, on a SQLite file
// and on Postgres, at 1 and 8 concurrent writers: admitting one signed
// attestation (every admission step, the hybrid signature check and the
// insert) and looking a key up. The Postgres runs need a server:
// ORVIM_BENCH_POSTGRES_DSN (or ORVIM_TEST_POSTGRES_DSN) names one whose role
// may create databases; the benchmark makes a database of its own there and
// drops it at the end. Without one the Postgres runs are skipped.
// BM_PutPublicKeyWritersPostgresVsSqlite prints the 8-writer ratio of the
// two back ends for put_public_key from one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvim;
using namespace orvim::persist;

constexpr int kKeys = 10000;
// Signed envelopes reused under fresh attestation ids: the id is not signed,
// so signing stays out of the measured loop.
constexpr int kEnvelopes = 64;

std::string hex_sha256(std::string_view bytes) {
  return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::string uuid_of(std::uint64_t n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

std::optional<std::string> postgres_server() {
  for (const char* var : {"ORVIM_BENCH_POSTGRES_DSN", "ORVIM_TEST_POSTGRES_DSN"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string with_database(const std::string& dsn, const std::string& database) {
  const std::size_t scheme = dsn.find("://");
  const std::size_t query = dsn.find('?', scheme);
  const std::size_t slash = dsn.find('/', scheme + 3);
  std::string out = dsn.substr(0, slash == std::string::npos || slash > query ? query : slash);
  out += "/" + database;
  if (query != std::string::npos) out += dsn.substr(query);
  return out;
}

enum class Kind { Sqlite, Postgres };

struct Fixture {
  Kind kind;
  fs::path dir;
  std::string server, database;
  std::shared_ptr<federation::FederationDirectory> directory;
  Bytes seed = Bytes(32, 7);
  std::unique_ptr<crypto::MlDsa65KeyPair> pq;
  std::vector<std::string> key_ids;
  std::vector<federation::Attestation> signed_templates;
  std::atomic<std::uint64_t> next_id{0};

  std::pair<std::string, std::string> sign(ByteSpan message) const {
    Bytes ed = *crypto::ed25519_sign(seed, message);
    Bytes both(message.begin(), message.end());
    both.insert(both.end(), ed.begin(), ed.end());
    return {base64_encode(ed), base64_encode(crypto::mldsa65_sign(*pq, both))};
  }

  explicit Fixture(Kind which) : kind(which) {
    if (kind == Kind::Sqlite) {
      dir = fs::temp_directory_path() / ("orvim-bench-directory-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      auto opened = store::sqlite::open_sqlite_store((dir / "dir.db").string(), false);
      if (!opened) std::abort();
      directory = store::sqlite::directory::SqliteDirectory::create(
          std::make_shared<store::sqlite::GuardedConnection>(std::move(opened->connection)));
    } else {
      server = *postgres_server();
      database = "orvim_bench_dir_" + std::to_string(::getpid());
      auto admin = store::postgres::PgConnection::connect(server);
      if (!admin || !admin->exec_script("CREATE DATABASE " + database)) std::abort();
      auto opened = store::postgres::open_postgres_store(with_database(server, database), {});
      if (!opened) std::abort();
      directory = store::postgres::PostgresDirectory::create(opened->backend);
    }
    pq = std::make_unique<crypto::MlDsa65KeyPair>(std::move(*crypto::mldsa65_keypair_from_seed(Bytes(32, 9))));
    const std::string ed_pub = base64_encode(*crypto::ed25519_public_key(seed));
    const std::string pq_pub = base64_encode(crypto::mldsa65_public_key_bytes(*pq));
    // Every key shares the one signing pair: the cost measured is the
    // directory's, not key generation's. The first key is self-signed and
    // signs the rest.
    for (int i = 0; i < kKeys; ++i) {
      federation::KeyRecord k;
      k.key_id = "key-" + std::to_string(i);
      k.pubkey_ed25519_base64 = ed_pub;
      k.pubkey_ml_dsa_65_base64 = pq_pub;
      k.algorithm = "hybrid";
      k.identity_type = i == 0 ? "steward" : "agent";
      k.identity_ref = "ref-" + std::to_string(i);
      k.valid_from = UtcTime{1'767'225'600, 0};
      k.registration_envelope = json::Value::object();
      k.registration_envelope.set("key_id", json::Value::string(k.key_id));
      k.original_content_hash = hex_sha256(*crypto::to_jcs_bytes(k.registration_envelope));
      auto [ed, pqs] = sign(*hex_decode(k.original_content_hash));
      k.scrub_signature_classical = ed;
      k.scrub_signature_pqc = pqs;
      k.scrub_key_id = "key-0";
      k.scrub_timestamp = k.valid_from;
      if (!directory->put_public_key(federation::SignedKeyRecord{k})) std::abort();
      key_ids.push_back(k.key_id);
    }
    for (int n = 0; n < kEnvelopes; ++n) {
      federation::Attestation a;
      a.attesting_key_id = key_ids[static_cast<std::size_t>(n) % kKeys];
      a.attested_key_id = key_ids[static_cast<std::size_t>(n + 1) % kKeys];
      a.attestation_type = "scores";
      a.asserted_at = UtcTime{1'767'225'600 + n, 0};
      a.attestation_envelope = json::Value::object();
      a.attestation_envelope.set("dimension", json::Value::string("safety:v1"));
      a.attestation_envelope.set("n", json::Value::from_u64(static_cast<std::uint64_t>(n)));
      const std::string c = *crypto::to_jcs_bytes(a.attestation_envelope);
      a.original_content_hash = hex_sha256(c);
      auto [ed, pqs] = sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
      a.scrub_signature_classical = ed;
      a.scrub_signature_pqc = pqs;
      a.scrub_key_id = a.attesting_key_id;
      a.scrub_timestamp = a.asserted_at;
      a.subject_key_ids = std::vector<std::string>{};
      signed_templates.push_back(std::move(a));
    }
  }

  ~Fixture() {
    directory.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    if (!database.empty()) {
      if (auto admin = store::postgres::PgConnection::connect(server)) {
        (void)admin->exec_script("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
      }
    }
  }
};

// One fixture per back end for the whole run, built by the first thread that
// needs it (function-local statics are initialised once, thread-safely).
Fixture* fixture(Kind kind) {
  if (kind == Kind::Sqlite) {
    static Fixture sqlite(Kind::Sqlite);
    return &sqlite;
  }
  if (!postgres_server()) return nullptr;
  static Fixture postgres(Kind::Postgres);
  return &postgres;
}

void put_attestation(benchmark::State& state, Kind kind) {
  Fixture* f = fixture(kind);
  if (f == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t n = f->next_id.fetch_add(1);
    federation::Attestation a = f->signed_templates[n % kEnvelopes];
    a.attestation_id = uuid_of(n);
    if (auto r = f->directory->put_attestation(a); !r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void lookup_public_key(benchmark::State& state, Kind kind) {
  Fixture* f = fixture(kind);
  if (f == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto r = f->directory->lookup_public_key(f->key_ids[i++ % kKeys]);
    if (!r || !*r) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// put_public_key from 8 concurrent writers on each back end, back to back
// in one run, each writer admitting kNewKeysPerWriter keys no directory
// holds yet (self-check, signature check by key-0 and the insert):
// `pg8_over_sqlite8` is the Postgres rate over the SQLite one (goal: at
// least 1.2).
constexpr int kNewKeysPerWriter = 100;
constexpr int kWriters = 8;

// The signed registrations both back ends admit (their databases are
// separate, so each takes every record once), signed on every core.
const std::vector<federation::KeyRecord>& fresh_keys(const Fixture& f) {
  static const std::vector<federation::KeyRecord> keys = [&f] {
    std::vector<federation::KeyRecord> out(static_cast<std::size_t>(kWriters * kNewKeysPerWriter));
    const std::string ed_pub = base64_encode(*crypto::ed25519_public_key(f.seed));
    const std::string pq_pub = base64_encode(crypto::mldsa65_public_key_bytes(*f.pq));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> signers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      signers.emplace_back([&] {
        for (std::size_t i = next++; i < out.size(); i = next++) {
          federation::KeyRecord& k = out[i];
          k.key_id = "new-key-" + std::to_string(i);
          k.pubkey_ed25519_base64 = ed_pub;
          k.pubkey_ml_dsa_65_base64 = pq_pub;
          k.algorithm = "hybrid";
          k.identity_type = "agent";
          k.identity_ref = "new-ref-" + std::to_string(i);
          k.valid_from = UtcTime{1'767'225'600, 0};
          k.registration_envelope = json::Value::object();
          k.registration_envelope.set("key_id", json::Value::string(k.key_id));
          k.original_content_hash = hex_sha256(*crypto::to_jcs_bytes(k.registration_envelope));
          auto [ed, pqs] = f.sign(*hex_decode(k.original_content_hash));
          k.scrub_signature_classical = ed;
          k.scrub_signature_pqc = pqs;
          k.scrub_key_id = "key-0";
          k.scrub_timestamp = k.valid_from;
        }
      });
    }
    for (auto& t : signers) t.join();
    return out;
  }();
  return keys;
}

// kWriters threads admitting the fresh keys into `f`; keys per second, 0 on
// any failure.
double put_keys_rate(Fixture& f, const std::vector<federation::KeyRecord>& keys) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> writers;
  const auto t0 = std::chrono::steady_clock::now();
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kNewKeysPerWriter; ++i) {
        const auto& k = keys[static_cast<std::size_t>(w * kNewKeysPerWriter + i)];
        if (!f.directory->put_public_key(federation::SignedKeyRecord{k})) ok = false;
      }
    });
  }
  for (auto& t : writers) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok ? static_cast<double>(kWriters * kNewKeysPerWriter) / secs : 0.0;
}

void BM_PutPublicKeyWritersPostgresVsSqlite(benchmark::State& state) {
  Fixture* lite = fixture(Kind::Sqlite);
  Fixture* post = fixture(Kind::Postgres);
  if (post == nullptr) {
    state.SkipWithError("no Postgres server: set ORVIM_BENCH_POSTGRES_DSN");
    return;
  }
  const auto& keys = fresh_keys(*lite);
  double sqlite8 = 0, pg8 = 0;
  for (auto _ : state) {
    sqlite8 = put_keys_rate(*lite, keys);
    pg8 = put_keys_rate(*post, keys);
  }
  if (sqlite8 == 0 || pg8 == 0) {
    state.SkipWithError("a key was refused");
    return;
  }
  state.counters["sqlite8_keys_per_s"] = sqlite8;
  state.counters["pg8_keys_per_s"] = pg8;
  state.counters["pg8_over_sqlite8"] = pg8 / sqlite8;
}
BENCHMARK(BM_PutPublicKeyWritersPostgresVsSqlite)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

const bool registered = [] {
  for (auto [name, kind] : {std::pair{"sqlite", Kind::Sqlite}, std::pair{"postgres", Kind::Postgres}}) {
    const Kind k = kind;
    benchmark::RegisterBenchmark((std::string("BM_PutAttestation/") + name).c_str(),
                                 [k](benchmark::State& s) { put_attestation(s, k); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(8);
    benchmark::RegisterBenchmark((std::string("BM_LookupPublicKey/") + name).c_str(),
                                 [k](benchmark::State& s) { lookup_public_key(s, k); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(8);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
