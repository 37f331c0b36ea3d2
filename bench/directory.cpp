// The federation directory on a file database holding 10,000 registered
// keys: admitting one signed attestation (every admission step, the hybrid
// signature check and the insert) and looking a key up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvim;
using namespace orvim::persist;

constexpr int kKeys = 10000;

struct Fixture {
  fs::path dir;
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> directory;
  Bytes seed = Bytes(32, 7);
  std::unique_ptr<crypto::MlDsa65KeyPair> pq;
  std::vector<std::string> key_ids;

  static std::string hex_of(std::string_view bytes) {
    return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }

  std::pair<std::string, std::string> sign(ByteSpan message) const {
    Bytes ed = *crypto::ed25519_sign(seed, message);
    Bytes both(message.begin(), message.end());
    both.insert(both.end(), ed.begin(), ed.end());
    return {base64_encode(ed), base64_encode(crypto::mldsa65_sign(*pq, both))};
  }

  Fixture() {
    dir = fs::temp_directory_path() / ("orvim-bench-directory-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto opened = store::sqlite::open_sqlite_store((dir / "dir.db").string(), false);
    if (!opened) std::abort();
    directory = store::sqlite::directory::SqliteDirectory::create(
        std::make_shared<store::sqlite::GuardedConnection>(std::move(opened->connection)));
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
      k.original_content_hash = hex_of(*crypto::to_jcs_bytes(k.registration_envelope));
      auto [ed, pqs] = sign(*hex_decode(k.original_content_hash));
      k.scrub_signature_classical = ed;
      k.scrub_signature_pqc = pqs;
      k.scrub_key_id = "key-0";
      k.scrub_timestamp = k.valid_from;
      if (!directory->put_public_key(federation::SignedKeyRecord{k})) std::abort();
      key_ids.push_back(k.key_id);
    }
  }
  ~Fixture() {
    directory.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PutAttestation(benchmark::State& state) {
  auto& f = fixture();
  static std::uint64_t n = 0;  // ids stay unique across the library's repeated runs
  for (auto _ : state) {
    state.PauseTiming();
    federation::Attestation a;
    a.attestation_id = "att-" + std::to_string(n);
    a.attesting_key_id = f.key_ids[n % kKeys];
    a.attested_key_id = f.key_ids[(n + 1) % kKeys];
    a.attestation_type = "scores";
    a.asserted_at = UtcTime{1'767'225'600 + static_cast<std::int64_t>(n), 0};
    a.attestation_envelope = json::Value::object();
    a.attestation_envelope.set("dimension", json::Value::string("safety:v1"));
    a.attestation_envelope.set("n", json::Value::from_u64(n));
    const std::string c = *crypto::to_jcs_bytes(a.attestation_envelope);
    a.original_content_hash = Fixture::hex_of(c);
    auto [ed, pqs] = f.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    a.scrub_signature_classical = ed;
    a.scrub_signature_pqc = pqs;
    a.scrub_key_id = a.attesting_key_id;
    a.scrub_timestamp = a.asserted_at;
    a.subject_key_ids = std::vector<std::string>{};
    ++n;
    state.ResumeTiming();
    if (auto r = f.directory->put_attestation(a); !r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutAttestation)->Unit(benchmark::kMicrosecond);

void BM_LookupPublicKey(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.directory->lookup_public_key(f.key_ids[i++ % kKeys]);
    if (!r || !*r) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPublicKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
