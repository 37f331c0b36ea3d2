// The blob store's trust gate on put_blob: a threshold of 0 never asks the
// scorer, a score equal to the threshold passes (the put then goes on to its
// signature check), a lower score, an unknown key or NaN is refused (a NaN
// threshold too), and a scorer failure is a back-end error.
#include <gtest/gtest.h>

#include <cmath>

#include "orvim-crypto/hash.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::store::sqlite {
namespace {

struct FixedScore : federation::TrustScoring {
  Result<double, Error> answer;
  int calls = 0;
  explicit FixedScore(Result<double, Error> a) : answer(std::move(a)) {}
  Result<double, Error> score(std::string_view, std::uint8_t) override {
    ++calls;
    return answer;
  }
};

TEST(BlobTrustGate, Table) {
  using E = federation::TrustScoring::Error;
  using K = federation::TrustScoring::ErrorKind;
  struct Case {
    double threshold;
    Result<double, E> answer;
    std::string_view code;  // the put's failure
    int calls;
  } cases[] = {
      {0.0, 0.0, "blob_attestation_emission_failed", 0},  // admitted unasked; the unsigned holding fails later
      {0.5, 0.5, "blob_attestation_emission_failed", 1},
      {0.5, 0.49, "blob_trust_below_threshold", 1},
      {0.5, std::nan(""), "blob_trust_below_threshold", 1},
      {0.5, unexpected(E{K::KeyNotFound, "no such key"}), "blob_trust_below_threshold", 1},
      {0.5, unexpected(E{K::Backend, "down"}), "blob_backend", 1},
      // A threshold that is not a number is not "0 or less": the scorer is
      // asked and no score reaches it, so nothing is let through unasked.
      {std::nan(""), 1.0, "blob_trust_below_threshold", 1},
  };
  for (const auto& c : cases) {
    auto o = open_sqlite_store(":memory:", true);
    ASSERT_TRUE(o.has_value());
    auto backend = std::make_shared<engine::SqliteBackend>(std::move(o->connection), true);
    SqliteBlobStore store(backend->connection(), directory::SqliteDirectory::create(backend->connection()));
    auto scorer = std::make_shared<FixedScore>(c.answer);
    store.set_admission_gate(federation::AdmissionGate{scorer, c.threshold, 0});
    const Bytes data{1, 2, 3};
    Digest d{};
    const auto h = crypto::sha256(data);
    std::copy(h.begin(), h.end(), d.begin());
    PutBlobAttestation att{"holder", "id-1", std::string(64, '0'), "AA==", std::nullopt, "holder", UtcTime{}};
    auto r = store.put_blob(d, blob::BlobBody::inline_bytes(data), std::nullopt, att);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << c.threshold << " " << r.error().display();
    EXPECT_EQ(scorer->calls, c.calls);
    auto found = store.has_blob(d);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(*found);
  }
}

// The engine's blob store on SQLite consults the gate installed on the
// engine's directory, as the directory's own writes do.
TEST(BlobTrustGate, EngineStoreOnSqliteUsesTheDirectoryGate) {
  auto o = open_sqlite_store(":memory:", true);
  ASSERT_TRUE(o.has_value());
  auto backend = std::make_shared<engine::SqliteBackend>(std::move(o->connection), true);
  auto dir = directory::SqliteDirectory::create(backend->connection());
  auto scorer = std::make_shared<FixedScore>(0.1);
  dir->set_admission_gate(federation::AdmissionGate{scorer, 0.5, 0});
  engine::BackendDispatch dispatch{engine::BackendKind::Sqlite, backend, nullptr};
  auto store = blob::open_blob_store(dispatch, dir);
  ASSERT_NE(store, nullptr);
  const Bytes data{1, 2, 3};
  Digest d{};
  const auto h = crypto::sha256(data);
  std::copy(h.begin(), h.end(), d.begin());
  PutBlobAttestation att{"holder", "id-1", std::string(64, '0'), "AA==", std::nullopt, "holder", UtcTime{}};
  auto r = store->put_blob(d, blob::BlobBody::inline_bytes(data), std::nullopt, att);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "blob_trust_below_threshold") << r.error().display();
  EXPECT_EQ(scorer->calls, 1);
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
