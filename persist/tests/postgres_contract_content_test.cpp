// The blob and streams store contracts, run on each back end: the same calls
// give the same answers and store the same rows (holding row hashes
// included) on SQLite and on Postgres. The perceptual-hash matcher step of
// signed puts runs in the shared store code and is checked here on both too;
// so are concurrent appends to one stream. (The fountain contract runs on
// both back ends through the Python suite.)
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "orvim-crypto/hash.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/stream/dispatch.hpp"
#include "persist/stream/stream_log.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

namespace pg = store::postgres;
using blob::BlobBody;
using blob::Digest;

// Picks the store each parameterized test runs against. The fixture's SetUp builds that store, and
// a few tests branch on this value where the two databases answer differently.
enum class Backend { Sqlite, Postgres };

// Supplies the suffix googletest puts after each test name, so a run shows which database failed.
// The suffix must be unique within the suite and made of plain letters and digits.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Computes a blob's address as the SHA-256 of its bytes, copied into the store's own digest type.
// The tests use it both to name blobs and to make addresses that are known to be absent.
Digest digest_of(const Bytes& data) {
  const auto h = crypto::sha256(data);
  Digest d{};
  std::copy(h.begin(), h.end(), d.begin());
  return d;
}

// Fills a repeatable pattern by adding 7 per position and letting the byte wrap past 255. Seed 1
// gives 1, 8, 15 and so on; two different seeds differ in every position, so their digests differ
// too.
Bytes bytes_of(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Drops the digits below a microsecond, because a Postgres timestamp cannot hold them. A time of
// 123,456,789 nanoseconds becomes 123,456,000, so it reads back equal from both databases and the
// row hash comparison holds.
UtcTime micros_now() {
  UtcTime t = utc_now();
  t.nanos -= t.nanos % 1000;
  return t;
}

// A holding of `d` signed by `holder` (the holder's own hybrid signature).
blob::PutBlobAttestation holding(const Digest& d, const Signer& holder, std::string id, UtcTime at) {
  // The signature covers the envelope text derived from the digest, and the record carries the
  // SHA-256 of that same text in hex. The put checks compare the two, so both must come from this
  // one string.
  const std::string env = blob::holds_bytes_envelope_bytes(d);
  const auto h = crypto::sha256(as_bytes(env));
  auto [ed, pq] = holder.sign(as_bytes(env));
  // The holder's key id fills two fields of the record. The "signed in another key's name" case
  // later changes just one of them.
  return {holder.key_id, std::move(id), hex_encode(ByteSpan(h.data(), h.size())), ed, pq, holder.key_id, at};
}

// Wraps a test signer as the callback that a signed put uses. The callback keeps its own copy of
// the signer but only a raw pointer to the counter, so the counter must outlive every use of the
// returned object.
blob::HoldingSigner signer_of(const Signer& s, int* calls = nullptr) {
  return blob::HoldingSigner::with_key_id(
      s.key_id, [s, calls](ByteSpan m) -> Result<blob::HoldingSigner::Signature, std::string> {
        // Counting before signing lets a test prove that a refused put never reached the signing
        // step.
        if (calls != nullptr) ++*calls;
        auto [ed, pq] = s.sign(m);
        // The test signer returns base64 text while the store wants raw signature bytes, so both
        // halves are decoded here.
        return blob::HoldingSigner::Signature{*base64_decode(ed), *base64_decode(pq)};
      });
}

// A matcher that ignores the blob and returns whatever answer the test put in it, counting how
// often it was asked. As built it reports no hit, enforces, and does not fail open.
struct ScriptedMatcher : blob::PerceptualHashMatcher {
  Result<std::optional<blob::PerceptualHashHit>, blob::MatcherError> answer = std::optional<blob::PerceptualHashHit>();
  blob::MatcherMode mode_ = blob::MatcherMode::Enforce;
  bool open = false;
  int calls = 0;
  Result<std::optional<blob::PerceptualHashHit>, blob::MatcherError> check(const Digest&, ByteSpan) override {
    ++calls;
    return answer;
  }
  blob::MatcherMode mode() const override { return mode_; }
  bool fail_open() const override { return open; }
};

// Fixture that gives each test a fresh store and directory on the chosen database, with three keys
// already registered. The blob store and the directory share one backend, so a holding written
// through the store can be read back through the directory.
class BlobContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    engine::BackendDispatch& backend = backend_;
    if (GetParam() == Backend::Sqlite) {
      backend.kind = engine::BackendKind::Sqlite;
      // An in-memory database starts empty and vanishes with its connection, so no SQLite test
      // sees rows left by another.
      auto opened = store::sqlite::open_sqlite_store(":memory:", true);
      ASSERT_TRUE(opened.has_value());
      backend.sqlite = std::make_shared<engine::SqliteBackend>(std::move(opened->connection), true);
      // The directory is built on the backend's own connection and not on a second one: a separate
      // ":memory:" connection would open a different, empty database.
      dir_ = store::sqlite::directory::SqliteDirectory::create(backend.sqlite->connection());
    } else {
      auto server = pg::testing::server_dsn();
      // Without a configured server the Postgres half is skipped and not failed. The skip returns
      // from this function, leaving the store and directory null, which is why the derived fixture
      // has to check for it.
      if (!server) GTEST_SKIP() << pg::testing::kNoServer;
      db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
      auto opened = pg::open_postgres_store(db_->dsn(), pg::PoolOptions{4, std::chrono::milliseconds(5000)});
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      backend.kind = engine::BackendKind::Postgres;
      backend.postgres = opened->backend;
      dir_ = pg::PostgresDirectory::create(opened->backend);
    }
    store_ = blob::open_blob_store(backend, dir_);
    ASSERT_TRUE(store_);
    // The steward goes in first, under a record it signs for itself, because the two agent records
    // after it are signed by the steward.
    ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)).has_value());
    ASSERT_TRUE(dir_->put_public_key(key_record(alice, "agent", steward)).has_value());
    ASSERT_TRUE(dir_->put_public_key(key_record(bob, "agent", steward)).has_value());
  }

  // The storage_kind column of `d`'s row.
  std::string stored_kind(const Digest& d) {
    const ByteSpan sha(d.data(), d.size());
    if (backend_.kind == engine::BackendKind::Postgres) {
      auto c = backend_.postgres->pool().get();
      auto r = (*c)->exec("SELECT storage_kind FROM rododazaz.federation_blobs WHERE sha256 = $1", {pg::PgParam::bytes(sha)});
      return r && r->rows() == 1 ? *r->row(0).text("storage_kind") : "<none>";
    }
    auto c = backend_.sqlite->connection()->lock();
    auto st = c->prepare("SELECT storage_kind FROM federation_blobs WHERE sha256 = ?1");
    // The checks run left to right and stop at the first failure, so the statement is never
    // stepped unless it was prepared and bound. A step that fails counts as no row.
    if (!st || !st->bind_all(sha) || !st->step().value_or(false)) return "<none>";
    return std::string(st->column_text(0));
  }

  // Members are destroyed in reverse order, so the scratch database, declared first, outlives the
  // store, directory and backend that hold connections to it. Keep it at the top.
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  engine::BackendDispatch backend_;
  std::shared_ptr<FederationDirectory> dir_;
  std::unique_ptr<blob::BlobStore> store_;
  Signer steward{"steward-1", 1};
  // This key id is also written out literally in the tests, in an SQL update and in expected
  // refusal texts, so renaming it here means changing those as well.
  Signer alice{"alice-1", 2};
  Signer bob{"bob-1", 3};
};

// Walks one inline blob and two external references through put, read, range read and delete,
// including the answers for an address that was never stored.
TEST_P(BlobContract, BodiesAndRangesRoundTrip) {
  const Bytes small = bytes_of(1000, 1);
  const Digest ds = digest_of(small);
  ASSERT_TRUE(store_->store_blob_local(ds, BlobBody::inline_bytes(small), "text/plain").has_value());
  // The address is write-once: a second put changes nothing.
  ASSERT_TRUE(store_->store_blob_local(ds, BlobBody::inline_bytes(small), "other/type").has_value());
  auto got = store_->get_blob(ds);
  // Two layers are checked: the outer one says the read worked, the inner one says a blob was
  // found. An absent address is a successful read with an empty inner value.
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(*(*got)->as_inline(), small);

  const Digest de = digest_of(bytes_of(5, 9));
  // The size is above 4,294,967,295, so a column or conversion limited to 32 bits would show up
  // when it is read back. The address belongs to five unrelated bytes, which is accepted because
  // the referenced content is never fetched to be hashed.
  blob::ExternalRef ref{"https://cdn.example/x", 5'000'000'000ULL, "video/mp4"};
  ASSERT_TRUE(store_->store_blob_local(de, BlobBody::external(ref), "video/mp4").has_value());
  auto ext = store_->get_blob(de);
  ASSERT_TRUE(ext.has_value() && *ext && (*ext)->as_external());
  EXPECT_EQ((*ext)->as_external()->uri, ref.uri);
  EXPECT_EQ((*ext)->as_external()->size_bytes, ref.size_bytes);

  EXPECT_TRUE(*store_->has_blob(ds));
  const Digest absent = digest_of(bytes_of(3, 3));
  EXPECT_FALSE(*store_->has_blob(absent));
  // Absence is an answer and not an error, for whole reads and for range reads alike.
  EXPECT_FALSE(*store_->get_blob(absent));
  EXPECT_FALSE(*store_->get_blob_range(absent, 0, 1));

  // Both ends of a range are inclusive, as in HTTP: 0 to 0 is one byte. On the 1000-byte blob, 990
  // to 5000 is cut to 990 to 999, giving 10 bytes. A start of 1000 is already past the last byte
  // and is refused, and 5 to 4 is refused under a different code because the request itself is
  // malformed.
  struct Range {
    const char* name;
    std::uint64_t start, end;
    std::size_t want_from, want_len;  // expected slice of `small`
    const char* code;                 // refusal kind, or nullptr
  } ranges[] = {
      {"first byte", 0, 0, 0, 1, nullptr},
      {"last byte", 999, 999, 999, 1, nullptr},
      {"end clamped", 990, 5000, 990, 10, nullptr},
      {"whole", 0, 999, 0, 1000, nullptr},
      {"start past the end", 1000, 1000, 0, 0, "blob_range_not_satisfiable"},
      {"start after end", 5, 4, 0, 0, "blob_invalid_argument"},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    auto got_range = store_->get_blob_range(ds, r.start, r.end);
    // A row with a code expects a refusal, and its slice fields are not used.
    if (r.code != nullptr) {
      ASSERT_FALSE(got_range.has_value());
      EXPECT_EQ(got_range.error().code(), r.code);
      continue;
    }
    ASSERT_TRUE(got_range.has_value()) << got_range.error().display();
    ASSERT_TRUE(*got_range);
    const Bytes want(small.begin() + static_cast<std::ptrdiff_t>(r.want_from),
                     small.begin() + static_cast<std::ptrdiff_t>(r.want_from + r.want_len));
    // An inline blob yields the bytes themselves, whereas an external one yields the other variant
    // alternative, checked further down.
    EXPECT_EQ(std::get<Bytes>(**got_range), want);
  }
  // An "s3://" reference is stored under its own kind, any other reference
  // under "external_url"; either is stored as given and never fetched.
  const Digest d3 = digest_of(bytes_of(6, 9));
  ASSERT_TRUE(store_->store_blob_local(d3, BlobBody::external({"s3://bucket/key", 6, std::nullopt}), std::nullopt));
  EXPECT_EQ(stored_kind(d3), "s3");
  EXPECT_EQ(stored_kind(de), "external_url");
  EXPECT_EQ((*store_->get_blob(d3))->as_external()->uri, "s3://bucket/key");

  auto ext_range = store_->get_blob_range(de, 10, 20);
  ASSERT_TRUE(ext_range.has_value() && *ext_range);
  // For an external blob the answer is the reference plus the requested bounds, 10 and 20, left
  // for the caller to fetch.
  const auto& er = std::get<blob::ExternalRange>(**ext_range);
  EXPECT_EQ(er.uri, ref.uri);
  EXPECT_EQ(er.range_start, 10u);
  EXPECT_EQ(er.range_end_inclusive, 20u);

  // Delete reports whether a row was removed, so repeating it succeeds but answers false.
  EXPECT_TRUE(*store_->delete_blob(ds));
  EXPECT_FALSE(*store_->delete_blob(ds));
  EXPECT_FALSE(*store_->has_blob(ds));
}

// Each case spoils one thing in an otherwise good put, or two things where the order of the checks
// is the point. All cases aim at the same address, so a single stored blob would be noticed.
TEST_P(BlobContract, PutChecksRefuseBeforeAnythingIsStored) {
  const Bytes data = bytes_of(64, 5);
  const Digest d = digest_of(data);
  const UtcTime now = micros_now();
  struct Case {
    const char* name;
    BlobBody body;
    blob::PutBlobAttestation att;
    const char* code;
    const char* contains;
  };
  auto tampered = holding(d, alice, "00000000-0000-4000-8000-000000000001", now);
  // Still 64 valid hex digits, so it passes decoding and fails only when compared with the hash of
  // the envelope.
  tampered.original_content_hash_hex = std::string(64, 'a');
  auto foreign = holding(d, bob, "00000000-0000-4000-8000-000000000002", now);
  foreign.attesting_key_id = alice.key_id;  // bob's signature in alice's name
  // The signature is made correctly by its own key. What is missing is that key's record in the
  // directory, without which there is nothing to verify against.
  auto unregistered = holding(d, Signer("nobody-1", 9), "00000000-0000-4000-8000-000000000003", now);
  auto not_hex = holding(d, alice, "00000000-0000-4000-8000-000000000005", now);
  // These characters are not hexadecimal, so the refusal comes from decoding, before any
  // comparison with the envelope.
  not_hex.original_content_hash_hex = "zz";
  // Postgres refuses an id that is not a UUID before the content hash is
  // decoded; SQLite keeps any text, so the hash refusal comes first there.
  auto bad_id = not_hex;
  // This record now has two faults, a bad id and a bad content hash. The one that is reported
  // reveals which check runs first.
  bad_id.attestation_id = "not-a-uuid";
  const bool pg = GetParam() == Backend::Postgres;
  // The first case also carries two faults: its declared size of 2^63 is one more than a signed
  // 64-bit column can hold, yet the hash refusal must win. Moving a check in the store changes
  // which text these rows see.
  const Case cases[] = {
      {"content hash not hexadecimal before an oversized external body",
       BlobBody::external({"s3://bucket/huge", std::uint64_t{1} << 63, std::nullopt}), not_hex,
       "blob_invalid_argument", "original_content_hash hex decode: "},
      {"attestation id checked before the content hash", BlobBody::inline_bytes(data), bad_id, "blob_invalid_argument",
       pg ? "attestation_id is not a valid UUID: " : "original_content_hash hex decode: "},
      {"content does not hash to the address", BlobBody::inline_bytes(bytes_of(64, 6)),
       holding(d, alice, "00000000-0000-4000-8000-000000000004", now), "blob_hash_mismatch", ""},
      {"content hash not of the envelope", BlobBody::inline_bytes(data), tampered,
       "blob_attestation_emission_failed", "not the SHA-256 of the canonical envelope"},
      {"signed in another key's name", BlobBody::inline_bytes(data), foreign, "blob_attestation_emission_failed",
       "must be signed by its holder"},
      {"holder not in the directory", BlobBody::inline_bytes(data), unregistered,
       "blob_attestation_emission_failed", "does not verify"},
      {"empty holder", BlobBody::inline_bytes(data), {}, "blob_invalid_argument", "attesting_key_id is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->put_blob(d, c.body, std::nullopt, c.att);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().display();
    EXPECT_NE(r.error().display().find(c.contains), std::string::npos) << r.error().display();
    // Checked after every case, so a put that stored its bytes before refusing is caught at the
    // case that caused it.
    EXPECT_FALSE(*store_->has_blob(d));
  }
  // Alice is named in several of the refused records, so an empty list shows that no attestation
  // row was left behind either.
  EXPECT_TRUE(dir_->list_attestations_by(alice.key_id)->empty());
}

// Follows one blob with two holders through storage, the holder queries, the passing of time and
// the deletion of its bytes. The order matters: the checks that need the bytes come before the
// delete.
TEST_P(BlobContract, SignedHoldingsAreStoredWithTheirRowHashAndAnswerHolderQueries) {
  const Bytes data = bytes_of(300, 7);
  const Digest d = digest_of(data);
  const UtcTime now = micros_now();
  ASSERT_TRUE(store_->put_blob(d, BlobBody::inline_bytes(data), "a/b",
                               holding(d, alice, "00000000-0000-4000-8000-00000000000a", now))
                  .has_value());
  // The same attestation id again is a collision, whatever the back end.
  auto again = store_->put_blob(d, BlobBody::inline_bytes(data), "a/b",
                                holding(d, alice, "00000000-0000-4000-8000-00000000000a", now));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "blob_attestation_emission_failed");
  EXPECT_NE(again.error().display().find("attestation_id collision"), std::string::npos);
  // A second holder through the signed put.
  ASSERT_TRUE(store_->put_blob_signing(d, BlobBody::inline_bytes(data), std::nullopt, bob.key_id, now,
                                       "00000000-0000-4000-8000-00000000000b", signer_of(bob))
                  .has_value());
  // Bob's signer is offered under Alice's key id. The mismatch is refused as an invalid argument,
  // and the row count below shows that nothing was added for Alice.
  auto refused = store_->put_blob_signing(d, BlobBody::inline_bytes(data), std::nullopt, alice.key_id, now,
                                          "00000000-0000-4000-8000-00000000000c", signer_of(bob));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid argument: attesting_key_id alice-1 is not the signer's key id bob-1");

  auto rows = *dir_->list_attestations_by(alice.key_id);
  // One row only: neither the repeated id nor the refused signing call left a second one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attestation_type, blob::holds_bytes_attestation_type(ByteSpan(d.data(), d.size())));
  EXPECT_EQ(rows[0].asserted_at, now);
  // The hash is computed again from the row as read back and compared with the stored one. Any
  // field the database changed on the way, such as a rounded time, would make them differ.
  EXPECT_EQ(rows[0].persist_row_hash, rows[0].compute_persist_row_hash());

  auto holders = *store_->list_local_holders(d);
  // Sorted so that the test does not depend on the order in which a database returns the holders.
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<std::string>{"alice-1", "bob-1"}));
  EXPECT_EQ(store_->list_holders(d, now)->size(), 2u);
  EXPECT_EQ(*store_->list_held_by(alice.key_id, now), std::vector<Digest>{d});

  // Three days on: the bytes are here, so every live holding still counts;
  // the key's own windowed list no longer names it. Without the bytes, only
  // recent announcements count.
  const UtcTime later{now.seconds + 3 * 86'400, now.nanos};
  EXPECT_EQ(store_->list_holders(d, later)->size(), 2u);
  EXPECT_TRUE(store_->list_held_by(alice.key_id, later)->empty());
  ASSERT_TRUE(*store_->delete_blob(d));
  // Local holders need the bytes to be here. The attestation rows survive the delete, as the count
  // of two at the original time shows a few lines on.
  EXPECT_TRUE(store_->list_local_holders(d)->empty());
  EXPECT_TRUE(store_->list_holders(d, later)->empty());
  EXPECT_EQ(store_->list_holders(d, now)->size(), 2u);
  // The window is exclusive at 24 hours.
  EXPECT_TRUE(store_->list_holders(d, UtcTime{now.seconds + 86'400, now.nanos})->empty());
  // At 86,399 seconds the holdings still count; one second later, at exactly 86,400, they do not.
  EXPECT_EQ(store_->list_holders(d, UtcTime{now.seconds + 86'399, now.nanos})->size(), 2u);
}

// A holding whose assertion time is not UTF-8 text (only SQLite can hold
// one) fails the reads that judge the time, instead of dropping that holder
// from the answer; the read that does not look at the time still answers.
TEST_P(BlobContract, DamagedHoldingRowsFailTheReadsThatUseThem) {
  if (GetParam() == Backend::Postgres) GTEST_SKIP() << "a TIMESTAMPTZ column cannot hold such text";
  const Bytes data = bytes_of(300, 9);
  const Digest d = digest_of(data);
  const UtcTime now = micros_now();
  ASSERT_TRUE(store_->put_blob(d, BlobBody::inline_bytes(data), "a/b",
                               holding(d, alice, "00000000-0000-4000-8000-0000000000a1", now))
                  .has_value());
  ASSERT_TRUE(store_->put_blob_signing(d, BlobBody::inline_bytes(data), std::nullopt, bob.key_id, now,
                                       "00000000-0000-4000-8000-0000000000b1", signer_of(bob))
                  .has_value());
  // Writes straight to the table, since the store would not produce such a value. The byte ff can
  // never occur in UTF-8, and the cast makes SQLite label the bytes as text without checking them.
  // Only Alice's row is touched; Bob's stays good.
  ASSERT_TRUE(backend_.sqlite->connection()->lock()->execute_batch(
      "UPDATE federation_attestations SET asserted_at = CAST(X'32303235ff' AS TEXT) WHERE attesting_key_id = "
      "'alice-1'"));
  auto holders = store_->list_holders(d, now);
  ASSERT_FALSE(holders.has_value());
  // The whole text is compared, including the column index. That index is the position of the time
  // in this read's own query, which is why the next read reports 2 and not 3; reordering the
  // selected columns changes the expected text.
  EXPECT_EQ(holders.error().display(),
            "backend: list_holders: Conversion error from type Text at index: 3, invalid utf-8 sequence");
  auto held = store_->list_held_by(alice.key_id, now);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(),
            "backend: list_held_by: Conversion error from type Text at index: 2, invalid utf-8 sequence");
  auto local = store_->list_local_holders(d);
  ASSERT_TRUE(local.has_value()) << local.error().display();
  // Both holders are listed, the damaged row included, because this read never converts the time.
  EXPECT_EQ(local->size(), 2u);
}

// Stores a blob as a manifest plus separate chunks, reads it back whole and in part, then removes
// one chunk to see how the damage is reported.
TEST_P(BlobContract, ChunkedBlobsRebuildAndReportDamageByAddress) {
  const Bytes whole = bytes_of(10'000, 11);
  blob::ChunkManifest m;
  m.v = 1;
  m.total_size = whole.size();
  std::vector<blob::ChunkBody> bodies;
  // Cuts the 10,000 bytes into chunks of 4096, 4096 and 1808; the minimum keeps the last cut
  // inside the buffer. The manifest and the bodies are filled in step, so entry i of one describes
  // entry i of the other.
  for (std::size_t off = 0; off < whole.size(); off += 4096) {
    const Bytes part(whole.begin() + static_cast<std::ptrdiff_t>(off),
                     whole.begin() + static_cast<std::ptrdiff_t>(std::min(off + 4096, whole.size())));
    m.chunks.push_back(blob::ChunkRef{digest_of(part), static_cast<std::uint32_t>(part.size())});
    bodies.push_back(blob::ChunkBody{digest_of(part), BlobBody::inline_bytes(part)});
  }
  // The returned address names the manifest, and reading that address is what puts the chunks back
  // together.
  auto addr = store_->put_blob_chunks(m, bodies);
  ASSERT_TRUE(addr.has_value()) << addr.error().display();
  auto back = store_->read_whole(*addr);
  ASSERT_TRUE(back.has_value() && *back) << back.error().display();
  EXPECT_EQ(**back, whole);
  // A range across the first chunk boundary.
  auto mid = store_->get_blob_range(*addr, 4090, 4100);
  ASSERT_TRUE(mid.has_value() && *mid);
  // Positions 4090 to 4100 are 11 bytes: six from the end of the first chunk and five from the
  // start of the second. The iterator end is exclusive, hence 4101.
  EXPECT_EQ(std::get<Bytes>(**mid), Bytes(whole.begin() + 4090, whole.begin() + 4101));
  // A missing chunk is named by its address.
  ASSERT_TRUE(*store_->delete_blob(m.chunks[1].sha));
  auto broken = store_->read_whole(*addr);
  ASSERT_FALSE(broken.has_value());
  // Reported as a backend fault and not as "not found", since the manifest itself exists and
  // promises the chunk.
  EXPECT_EQ(broken.error().code(), "blob_backend");
  EXPECT_NE(broken.error().display().find(hex_encode(ByteSpan(m.chunks[1].sha.data(), 32))), std::string::npos);
}

// Checks that a scope symbol is write-once, that its number and epoch keep to their limits, and
// how a failing statement is named.
TEST_P(BlobContract, ScopeSymbolsKeepTheFirstWrite) {
  std::array<std::uint8_t, 32> rid{};
  rid.fill(4);
  std::array<std::uint8_t, blob::kScopeNonceLen> nonce{};
  nonce.fill(1);
  std::array<std::uint8_t, blob::kScopeTagLen> tag{};
  tag.fill(2);
  const Bytes ct = bytes_of(40, 3);
  // 65535 is the largest 16-bit value, so a column or conversion that treated the symbol number as
  // signed 16-bit would lose it.
  ASSERT_TRUE(store_->put_scope_blob(rid, 65535, nonce, ct, tag, 7).has_value());
  // The second put reports success although it stores nothing: the reads below still find the
  // first ciphertext and epoch 7, not 8.
  ASSERT_TRUE(store_->put_scope_blob(rid, 65535, nonce, bytes_of(40, 99), tag, 8).has_value());
  auto got = store_->get_scope_blob(rid, 65535);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ((*got)->ciphertext, ct);
  EXPECT_EQ((*got)->group_dek_epoch, 7u);
  EXPECT_EQ((*got)->nonce, nonce);
  EXPECT_EQ((*got)->tag, tag);
  EXPECT_FALSE(*store_->get_scope_blob(rid, 0));
  // 2^63 is one more than a signed 64-bit column can hold, so the epoch is refused as an argument
  // and not stored as a negative number.
  auto big = store_->put_scope_blob(rid, 1, nonce, ct, tag, std::uint64_t{1} << 63);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), "blob_invalid_argument");

  // A failed write names its statement: "put_scope_blob insert" on Postgres,
  // "put_scope_blob" on SQLite.
  const bool pg = backend_.kind == engine::BackendKind::Postgres;
  // Dropping the table is a sure way to make the next insert fail. The connection is held only
  // inside these braces, so it is given back before the store needs one.
  if (pg) {
    auto c = backend_.postgres->pool().get();
    ASSERT_TRUE((*c)->exec("DROP TABLE rododazaz.federation_scope_blobs", {}).has_value());
  } else {
    auto c = backend_.sqlite->connection()->lock();
    ASSERT_TRUE(c->execute_batch("DROP TABLE federation_scope_blobs").has_value());
  }
  auto gone = store_->put_scope_blob(rid, 2, nonce, ct, tag, 1);
  ASSERT_FALSE(gone.has_value());
  // Only the prefix is compared, because what follows is the database's own message.
  EXPECT_TRUE(gone.error().display().starts_with(pg ? "backend: put_scope_blob insert: " : "backend: put_scope_blob: "))
      << gone.error().display();
}

// Alice holds both blobs and Bob holds one of them. Evicting Alice has to remove the bytes of
// both, yet leave Bob's attestation row alone.
TEST_P(BlobContract, EvictionRemovesTheBytesAndLeavesOtherHoldersAttestations) {
  const UtcTime now = micros_now();
  const Bytes shared = bytes_of(100, 20), own = bytes_of(100, 21);
  const Digest ds = digest_of(shared), dn = digest_of(own);
  ASSERT_TRUE(store_->put_blob(ds, BlobBody::inline_bytes(shared), std::nullopt,
                               holding(ds, alice, "00000000-0000-4000-8000-000000000021", now))
                  .has_value());
  // The bytes are already stored, so this put adds just Bob's holding to the same address.
  ASSERT_TRUE(store_->put_blob(ds, BlobBody::inline_bytes(shared), std::nullopt,
                               holding(ds, bob, "00000000-0000-4000-8000-000000000022", now))
                  .has_value());
  ASSERT_TRUE(store_->put_blob(dn, BlobBody::inline_bytes(own), std::nullopt,
                               holding(dn, alice, "00000000-0000-4000-8000-000000000023", now))
                  .has_value());
  // Fixed seeds give the node the same keys on every run.
  const SecretBytes ed_seed(Bytes(32, 42)), pq_seed(Bytes(32, 43));
  auto signer = engine::LocalSigner::from_seeds("node", ed_seed, std::string("node-pq"), &pq_seed);
  ASSERT_TRUE(signer.has_value());
  auto report = store_->evict_actor(alice.key_id, now, **signer);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // Both blobs count as evicted, the shared one included; a second holder does not keep the bytes
  // here.
  EXPECT_EQ(report->blobs_evicted, 2u);
  EXPECT_EQ(report->blobs_kept, 0u);
  // Only the sum is fixed, one withdrawal attempt for each of Alice's two holdings. The test
  // leaves open how many of them succeed.
  EXPECT_EQ(report->withdraws_emitted + report->withdraws_failed, 2u);
  EXPECT_FALSE(*store_->has_blob(ds));
  EXPECT_FALSE(*store_->has_blob(dn));
  // Bob's holding is untouched; its blob is simply no longer stored here.
  auto bobs = dir_->list_attestations_by(bob.key_id);
  ASSERT_TRUE(bobs.has_value());
  EXPECT_EQ(bobs->size(), 1u);
  // Bob's row still exists, as just checked, but without the bytes he no longer counts as a local
  // holder.
  EXPECT_EQ(*store_->list_local_holders(ds), std::vector<std::string>{});
}

// Runs the matcher's possible answers against signed puts. A hit refuses only in Enforce mode, and
// failing open excuses only an unreachable matcher: the "rejected" case sets it to true and is
// still refused.
TEST_P(BlobContract, MatcherStepOfSignedPuts) {
  using blob::MatcherError;
  using blob::PerceptualHashHit;
  struct Case {
    const char* name;
    Result<std::optional<PerceptualHashHit>, MatcherError> answer;
    blob::MatcherMode mode;
    bool fail_open;
    const char* display;  // the refusal, or nullptr when the put goes through
  } cases[] = {
      {"no hit", std::optional<PerceptualHashHit>(), blob::MatcherMode::Enforce, false, nullptr},
      {"alert-only hit", std::optional<PerceptualHashHit>(PerceptualHashHit{"db-1", 0.9, 0.8}),
       blob::MatcherMode::AlertOnly, false, nullptr},
      {"enforced hit", std::optional<PerceptualHashHit>(PerceptualHashHit{"db-1", 0.9, 0.8}),
       blob::MatcherMode::Enforce, false,
       "hash matched known-bad database HashDatabaseId(\"db-1\") (score 0.9 >= threshold 0.8)"},
      {"rejected", unexpected(MatcherError{MatcherError::Kind::Rejected, "not an image"}), blob::MatcherMode::Enforce,
       true, "invalid argument: perceptual_hash matcher rejected body: not an image"},
      {"unreachable, fail-closed", unexpected(MatcherError{MatcherError::Kind::Unreachable, "timeout"}),
       blob::MatcherMode::Enforce, false, "backend: perceptual_hash matcher unreachable (fail-closed): timeout"},
      {"unreachable, fail-open", unexpected(MatcherError{MatcherError::Kind::Unreachable, "timeout"}),
       blob::MatcherMode::Enforce, true, nullptr},
  };
  const UtcTime now = micros_now();
  std::uint8_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new matcher for each case starts its call counter at zero. The test keeps a share of it in
    // order to read the counter after the put.
    auto m = std::make_shared<ScriptedMatcher>();
    m->answer = c.answer;
    m->mode_ = c.mode;
    m->open = c.fail_open;
    store_->set_matcher(m);
    // New bytes each round give a new address, so the presence check at the end speaks for this
    // case alone.
    const Bytes data = bytes_of(50, seed++);
    const Digest d = digest_of(data);
    int sign_calls = 0;
    // The seed was already advanced above, so the first round uses 101, hex 65, and the id ends in
    // 000000000165. Two hex digits complete the last group of the UUID to twelve, which Postgres
    // requires.
    const std::string id = "00000000-0000-4000-8000-0000000001" + hex_encode(ByteSpan(&seed, 1));
    auto r = store_->put_blob_signing(d, BlobBody::inline_bytes(data), std::nullopt, alice.key_id, now, id,
                                      signer_of(alice, &sign_calls));
    // The matcher is asked exactly once in every case, in alert-only mode as well.
    EXPECT_EQ(m->calls, 1);
    if (c.display == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(*store_->has_blob(d));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(sign_calls, 0);  // refused before anything is signed
    EXPECT_FALSE(*store_->has_blob(d));
  }
  // An external body is never shown to the matcher.
  auto m = std::make_shared<ScriptedMatcher>();
  // This matcher would reject anything it saw, so the put below can succeed only if it is not
  // asked at all.
  m->answer = unexpected(MatcherError{MatcherError::Kind::Rejected, "no"});
  store_->set_matcher(m);
  const Digest de = digest_of(bytes_of(8, 1));
  ASSERT_TRUE(store_->put_blob_signing(de, BlobBody::external({"https://cdn.example/e", 8, std::nullopt}), std::nullopt,
                                       alice.key_id, now, "00000000-0000-4000-8000-000000000200", signer_of(alice))
                  .has_value());
  EXPECT_EQ(m->calls, 0);
}

// Builds the signature form that tree heads and receipts carry: the classical and the post-quantum
// signature, each with its public key beside it, all decoded from the signer's base64.
crypto::HybridSignature hybrid(const Signer& s, ByteSpan message) {
  auto [ed, pq] = s.sign(message);
  crypto::HybridSignature sig;
  sig.classical.signature = *base64_decode(ed);
  sig.classical.public_key = *base64_decode(s.ed_pub_b64);
  sig.pqc.signature = *base64_decode(pq);
  sig.pqc.public_key = *base64_decode(s.pq_pub_b64);
  return sig;
}

// Adds a stream store on the same backend and directory as the blob store, so a test can seal a
// stream through one and read the manifest through the other. It is instantiated on its own below;
// the blob tests are not run a second time.
class StreamContract : public BlobContract {
 protected:
  void SetUp() override {
    BlobContract::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the code would go on to open a stream store on a backend that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    streams_ = stream::open_stream_store(backend_, dir_);
    ASSERT_TRUE(streams_);
  }

  // Builds a head over the first `size` chunks as the store lists them, so the chunks must be
  // appended first. The default time is fixed and a whole number of microseconds, so it reads back
  // unchanged from Postgres and a head built twice has the same time.
  orvim::verify::SignedTreeHead tree_head(const std::string& stream, std::uint64_t size, const Signer& by,
                                          UtcTime at = UtcTime{1'767'225'600, 123'456'000}) {
    auto hashes = *streams_->chunk_hashes(stream);
    orvim::verify::SignedTreeHead sth;
    sth.log_id = "stream:" + stream;
    sth.tree_size = size;
    sth.root_hash = stream::stream_root(hashes, size);
    sth.timestamp = at;
    // Signed last, because the preimage is taken from the fields filled in above. A test that
    // changes the root afterwards has to sign again.
    sth.signature = hybrid(by, orvim::verify::sth_signing_preimage(sth));
    return sth;
  }

  std::unique_ptr<stream::StreamStore> streams_;
};

// Takes one stream through its whole life: appends, sealing, tree heads, proofs and receipts. The
// later steps rely on rows left by the earlier ones, so their order is part of the test.
TEST_P(StreamContract, AppendsSealsTreeHeadsProofsAndReceipts) {
  const std::string s = "cam-1";
  for (std::uint64_t i = 0; i < 5; ++i)
    ASSERT_TRUE(streams_->put_blob_chunk(s, i, BlobBody::inline_bytes(bytes_of(100, static_cast<std::uint8_t>(i))), 0)
                    .has_value());
  // The position is taken and the new body differs from the stored one, so this is refused, unlike
  // a repeated blob put, which succeeds quietly.
  struct Refused {
    std::uint64_t seq;
    const char* display;
  } refused[] = {{3, "invalid argument: stream cam-1 seq 3 already exists"}};
  for (const auto& r : refused) {
    auto got = streams_->put_blob_chunk(s, r.seq, BlobBody::inline_bytes(bytes_of(10, 1)), 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), r.display);
  }
  {
    // Positions may start anywhere and leave gaps, and a later free position
    // below the others is taken too: the log is in `seq` order.
    const std::string g = "cam-gaps";
    const Bytes b7 = bytes_of(10, 7), b3 = bytes_of(10, 8), b10 = bytes_of(10, 9);
    struct At {
      std::uint64_t seq;
      const Bytes* body;
    };
    for (const At& at : {At{7, &b7}, At{3, &b3}, At{10, &b10}})
      ASSERT_TRUE(streams_->put_blob_chunk(g, at.seq, BlobBody::inline_bytes(*at.body), 0).has_value());
    // Appended as 7, 3, 10 but listed as 3, 7, 10. Tree roots are computed over this list, so its
    // order must not depend on the time of arrival.
    EXPECT_EQ(*streams_->chunk_hashes(g), (std::vector<Digest>{digest_of(b3), digest_of(b7), digest_of(b10)}));
  }
  auto sealed = streams_->seal_stream(s);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  auto manifest = store_->get_blob(*sealed);
  ASSERT_TRUE(manifest.has_value() && *manifest && (*manifest)->as_chunk_dag());
  // Five chunks of 100 bytes each. The sealed address is an ordinary blob whose body is the
  // manifest of the chunks.
  EXPECT_EQ((*manifest)->as_chunk_dag()->total_size, 500u);

  // Sealing does not publish a tree head; heads exist only once they are put.
  EXPECT_FALSE(*streams_->latest_stream_sth(s));
  const auto sth3 = tree_head(s, 3, alice);
  ASSERT_TRUE(streams_->put_stream_sth(sth3, alice.key_id).has_value());
  ASSERT_TRUE(streams_->put_stream_sth(sth3, alice.key_id).has_value());  // the same head again
  // Claims size 3 with the root of the first two chunks. It is signed again by the right producer,
  // so the signature passes and the root comparison is what refuses it.
  auto forged = sth3;
  forged.root_hash = tree_head(s, 2, alice).root_hash;
  forged.signature = hybrid(alice, orvim::verify::sth_signing_preimage(forged));
  auto eq = streams_->put_stream_sth(forged, alice.key_id);
  ASSERT_FALSE(eq.has_value());
  EXPECT_NE(eq.error().display().find("root mismatch"), std::string::npos);
  // The head itself is correct for four chunks, but Bob signed it while Alice is named as
  // producer. The refusal therefore concerns the signature alone.
  auto foreign = streams_->put_stream_sth(tree_head(s, 4, bob), alice.key_id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().display().find("producer signature verification failed"), std::string::npos);
  const auto sth5 = tree_head(s, 5, alice);
  ASSERT_TRUE(streams_->put_stream_sth(sth5, alice.key_id).has_value());
  auto latest = streams_->latest_stream_sth(s);
  ASSERT_TRUE(latest.has_value() && *latest);
  EXPECT_EQ(**latest, sth5);

  auto proof = streams_->inclusion_proof(s, 2, 5);
  ASSERT_TRUE(proof.has_value() && *proof);
  // A tree of five leaves splits into four and one. The path for leaf 2 is leaf 3, then the node
  // over leaves 0 and 1, then leaf 4, which makes three siblings.
  EXPECT_EQ((*proof)->siblings.size(), 3u);
  EXPECT_EQ((*proof)->root, sth5.root_hash);
  auto cons = streams_->consistency_proof(s, 3, 5);
  ASSERT_TRUE(cons.has_value() && *cons);

  // Bob confirms the stream at size 3 with the root Alice published for that size. The signature
  // is left empty here and filled in from the signing bytes on the next line.
  blob::DeliveryReceipt rc{s, bob.key_id, 0, 3, sth3.root_hash, {}};
  rc.signature = hybrid(bob, stream::receipt_signing_bytes(rc));
  ASSERT_TRUE(streams_->put_delivery_receipt(rc).has_value());
  // The same receipt again is accepted, and the listing further down shows that it is still a
  // single row.
  ASSERT_TRUE(streams_->put_delivery_receipt(rc).has_value());
  blob::DeliveryReceipt late{s, bob.key_id, 0, 5, sth3.root_hash, {}};  // sth3's root is not published at size 5
  late.signature = hybrid(bob, stream::receipt_signing_bytes(late));
  auto unpublished = streams_->put_delivery_receipt(late);
  ASSERT_FALSE(unpublished.has_value());
  EXPECT_NE(unpublished.error().display().find("no published STH"), std::string::npos);
  // The same subscriber, stream and size as the stored receipt, but another root. That root is not
  // published at size 3 either, yet the conflict is what gets reported, so the stored receipt must
  // be compared before the published heads are searched.
  blob::DeliveryReceipt other{s, bob.key_id, 0, 3, sth5.root_hash, {}};
  other.signature = hybrid(bob, stream::receipt_signing_bytes(other));
  auto equivocation = streams_->put_delivery_receipt(other);
  ASSERT_FALSE(equivocation.has_value());
  EXPECT_NE(equivocation.error().display().find("subscriber equivocation"), std::string::npos);
  auto listed = streams_->list_delivery_receipts_for(s, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), rc);
  // A negative limit reaches the database: no limit on SQLite, a refused
  // query on Postgres.
  auto unlimited = streams_->list_delivery_receipts_for(s, -1);
  // The two databases treat a negative LIMIT differently and the store passes it through, so the
  // test pins both outcomes.
  if (GetParam() == Backend::Sqlite) {
    ASSERT_TRUE(unlimited.has_value());
    EXPECT_EQ(unlimited->size(), 1u);
  } else {
    ASSERT_FALSE(unlimited.has_value());
    EXPECT_EQ(unlimited.error().kind, blob::BlobErrorKind::Backend);
    EXPECT_NE(unlimited.error().display().find("list_delivery_receipts_for query: "), std::string::npos)
        << unlimited.error().display();
  }
}

// Postgres keeps a tree head's time to the microsecond and drops the finer
// digits (never rounding them, which could carry into the next second);
// SQLite keeps every digit.
TEST_P(StreamContract, TreeHeadTimesKeepWhatTheColumnHolds) {
  const bool pg = GetParam() == Backend::Postgres;
  struct Case {
    const char* stream;
    // Rounding would turn 123,456,789 into 123,457,000 and push 999,999,500 into the next second;
    // cutting gives 123,456,000 and 999,999,000. The third value is already whole microseconds and
    // must come back the same everywhere.
    std::uint32_t nanos, kept_on_postgres;
  } cases[] = {
      {"sth-t1", 123'456'789, 123'456'000},
      {"sth-t2", 999'999'500, 999'999'000},
      {"sth-t3", 250'000'000, 250'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // A head of size 1 needs one chunk to compute its root from, and each case uses its own
    // stream, so the latest head is the one just put.
    ASSERT_TRUE(streams_->put_blob_chunk(c.stream, 0, BlobBody::inline_bytes(bytes_of(10, 3)), 0).has_value());
    const auto sth = tree_head(c.stream, 1, alice, UtcTime{1'767'225'600, c.nanos});
    ASSERT_TRUE(streams_->put_stream_sth(sth, alice.key_id).has_value());
    auto latest = streams_->latest_stream_sth(c.stream);
    ASSERT_TRUE(latest.has_value() && *latest);
    // Printed with all nine fraction digits, so a difference below a microsecond is visible.
    EXPECT_EQ(format_rfc3339((*latest)->timestamp, FracDigits::Nanos),
              format_rfc3339(UtcTime{1'767'225'600, pg ? c.kept_on_postgres : c.nanos}, FracDigits::Nanos));
  }
}

// A head's witness cosignatures are stored unchecked and come back as given.
TEST_P(StreamContract, TreeHeadWitnessesComeBackAsGiven) {
  ASSERT_TRUE(streams_->put_blob_chunk("sth-w", 0, BlobBody::inline_bytes(bytes_of(10, 4)), 0).has_value());
  auto sth = tree_head("sth-w", 1, alice);
  orvim::verify::WitnessSignature w;
  w.witness_id = "witness-1";
  // Signed over a plain word and not over the head, so any check of cosignatures at this point
  // would refuse the put.
  w.signature = hybrid(bob, as_bytes(std::string_view("cosigned")));
  w.consistency_proof.prior_tree_size = 1;
  w.consistency_proof.prior_root_hash = sth.root_hash;
  w.consistency_proof.consistency_path = {sth.root_hash};
  // The witnesses are added after the producer signed, and the put still succeeds, so the
  // producer's signature does not cover them. Two entries with different ids also show that their
  // order is kept.
  sth.witness_signatures = {w, w};
  sth.witness_signatures[1].witness_id = "witness-2";
  ASSERT_TRUE(streams_->put_stream_sth(sth, alice.key_id).has_value());
  ASSERT_TRUE(streams_->put_stream_sth(sth, alice.key_id).has_value());  // the same head again
  auto latest = streams_->latest_stream_sth("sth-w");
  ASSERT_TRUE(latest.has_value() && *latest) << (latest ? "" : latest.error().display());
  EXPECT_EQ(**latest, sth);
}

TEST_P(StreamContract, RangeRefusalsNameTheBackEndsColumnType) {
  const std::string type = GetParam() == Backend::Sqlite ? "INTEGER" : "BIGINT";
  // 2^63, one above the largest signed 64-bit value, 9,223,372,036,854,775,807. It fits the
  // unsigned argument but not the column.
  constexpr std::uint64_t kBeyond = 9'223'372'036'854'775'808ull;
  const auto body = BlobBody::inline_bytes(bytes_of(10, 1));
  struct Case {
    std::uint64_t seq, epoch;
    std::string display;
  } appends[] = {
      {kBeyond, 0, "invalid argument: put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is " + type},
      {0, kBeyond, "invalid argument: put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is " + type},
  };
  for (const auto& c : appends) {
    auto got = streams_->put_blob_chunk("r-1", c.seq, body, c.epoch);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.display);
  }
  // A correctly signed receipt: the range checks follow the signature gate.
  blob::DeliveryReceipt rc{"r-1", bob.key_id, 0, kBeyond, {}, {}};
  rc.signature = hybrid(bob, stream::receipt_signing_bytes(rc));
  auto got = streams_->put_delivery_receipt(rc);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "invalid argument: put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is " + type);
}

// Eight threads race to extend one stream to 40 chunks. Each reads the current length and tries to
// append at that position; when several pick the same one, a single append succeeds and the others
// read again.
TEST_P(StreamContract, ConcurrentAppendersFillEveryPositionOnce) {
  const std::string s = "race";
  constexpr int kChunks = 40;
  std::mutex mu;
  // Positions whose append reported success, collected from all threads. The mutex guards this
  // list only; the stream store is shared without a lock on purpose, since its behaviour under
  // contention is what is tested.
  std::vector<std::uint64_t> won;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The limit ends the test even if appends keep failing. A thread normally leaves earlier,
      // when the stream is full, and also when the listing itself fails.
      for (int attempt = 0; attempt < 400; ++attempt) {
        auto hashes = streams_->chunk_hashes(s);
        if (!hashes || hashes->size() >= kChunks) return;
        // The current length is the next free position, because every writer appends there and so
        // leaves no gap. It is below 40 here, so no chunk can land beyond position 39.
        const std::uint64_t seq = hashes->size();
        const Bytes body = bytes_of(64, static_cast<std::uint8_t>(t * 50 + attempt));
        if (streams_->put_blob_chunk(s, seq, BlobBody::inline_bytes(body), 0)) {
          std::lock_guard l(mu);
          won.push_back(seq);
        }
      }
    });
  }
  // After the joins no thread touches the list any more, so it is read below without the lock.
  for (auto& t : threads) t.join();
  auto hashes = streams_->chunk_hashes(s);
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(hashes->size(), static_cast<std::size_t>(kChunks));
  const std::set<std::uint64_t> distinct(won.begin(), won.end());
  EXPECT_EQ(distinct.size(), won.size());  // no position was written twice
  // As many successes as stored rows: no append was reported as done without its row, and no row
  // was stored behind a reported failure.
  EXPECT_EQ(won.size(), static_cast<std::size_t>(kChunks));
}

// Without this line googletest would have the stream tests but no database to run them on.
INSTANTIATE_TEST_SUITE_P(Backends, StreamContract, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backend_name);

// A scratch Postgres store, for rows planted around the stores.
class PostgresContentRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_.emplace(*server);
    auto opened = pg::open_postgres_store(db_->dsn());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    backend_ = engine::BackendDispatch{engine::BackendKind::Postgres, nullptr, opened->backend};
  }

  // Declared before the backend so that it is destroyed after it, once the pooled connections are
  // gone.
  std::optional<pg::testing::ScratchDatabase> db_;
  engine::BackendDispatch backend_;
};

// Rows written around the stores (a damaged or hand-edited database) are
// refused with the Postgres reader's texts, never half-read.
TEST_F(PostgresContentRows, DamagedRowsAreRefusedByName) {
  // Opened without a directory; the test only reads content rows, and every read is expected to
  // stop at a damaged value.
  auto fountain = stream::open_fountain_store(backend_, nullptr);
  auto c = db_->connect();
  const std::string manifest =
      "INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ";
  // One fault per content id: a JSON string where an array belongs, an array holding a number, a
  // sound manifest whose fault sits in its symbol row, and an n_source of 4,294,967,296, which is
  // 2^32 and one too many for 32 bits.
  ASSERT_TRUE(c.exec_script(manifest + "('a', 'k', 1, 1, 0, 1, 1, 1, '\"x\"', '{}', 's', 's', 'p', now()), "
                                       "('b', 'k', 1, 1, 0, 1, 1, 1, '[1]', '{}', 's', 's', 'p', now()), "
                                       "('c', 'k', 1, 1, 0, 1, 1, 1, '[\"00\"]', '{}', 's', 's', 'p', now()), "
                                       "('d', 'k', 1, 4294967296, 0, 1, 1, 1, '[]', '{}', 's', 's', 'p', now())")
                  .has_value());
  // The priority -1 fits the signed column but not the range 0 to 255 it is read into. It belongs
  // to "c", whose manifest has to decode cleanly for the reader to get this far.
  ASSERT_TRUE(c.exec_script("INSERT INTO rododazaz.content_symbols (content_id, symbol_id, "
                            "retention_priority, symbol_bytes) VALUES ('c', 0, -1, '\\x00')")
                  .has_value());
  struct Case {
    const char* content_id;
    const char* message;
  } cases[] = {{"a", "backend: symbol_hashes not a JSON array"},
               {"b", "backend: symbol_hashes element not a string"},
               {"c", "backend: retention_priority out of u8 range"},
               {"d", "backend: n_source out of u32 range"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.content_id);
    auto r = fountain->get_fountain_content(k.content_id, "k");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k.message);
  }
}

// A stored tree head is read column by column, each just before its check,
// so a head damaged in several places names the first fault in that order:
// the size, the root, the time, the signature, the witnesses.
TEST_F(PostgresContentRows, DamagedTreeHeadsNameTheirFirstFaultInReadingOrder) {
  auto streams = stream::open_stream_store(backend_, nullptr);
  ASSERT_TRUE(streams);
  auto c = db_->connect();
  // The first row has a negative size, an infinite time and a one-byte signature; the second has a
  // valid size but the same two later faults. Each must report its earliest one. Postgres accepts
  // 'infinity' as a timestamp, but it has no value as a point in time.
  ASSERT_TRUE(c.exec_script("INSERT INTO rododazaz.federation_stream_sth (stream_id, tree_size, root_hash, signed_at, "
                            "producer_key_id, signature_blob) VALUES "
                            "('size-and-time', -1, decode(repeat('00', 32), 'hex'), 'infinity', 'k', '\\x00'), "
                            "('time-and-signature', 1, decode(repeat('00', 32), 'hex'), 'infinity', 'k', '\\x00')")
                  .has_value());
  struct Case {
    const char* stream;
    const char* message;
  } cases[] = {{"size-and-time", "backend: latest_stream_sth: negative tree_size"},
               {"time-and-signature", "backend: decode column signed_at: infinite timestamp"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stream);
    auto r = streams->latest_stream_sth(k.stream);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), k.message);
  }
}

// Runs every blob test once on each database. Where no Postgres server is configured, that half
// shows up as skipped.
INSTANTIATE_TEST_SUITE_P(Backends, BlobContract, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvim::persist::federation::testing
