// Chunk-DAG manifests: the address bytes, the stored-manifest reader, the
// upload checks, and a chunked blob in the store (rebuilt byte-identical,
// ranges across chunk borders, missing and damaged chunks named by address).
#include <gtest/gtest.h>

#include <random>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// The copy runs to the end of the hash, not of the array, so it relies on SHA-256 giving exactly
// 32 bytes. The result has the type that chunk entries and row digests are compared with.
std::array<std::uint8_t, 32> digest_of(ByteSpan b) {
  const auto d = crypto::sha256(b);
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

ByteSpan bs(const std::string& s) { return as_bytes(s); }

// The text is compared character by character because its hash becomes the blob's address: another
// key order or one added space would move stored blobs to new addresses. Keys come out as chunks,
// total_size, v, without whitespace.
TEST(ChunkManifest, WriterGivesTheAddressBytesAndTheReaderReadsThemBack) {
  ChunkManifest m;
  m.chunks.push_back({digest_of(bs("a")), 1});
  m.chunks.push_back({digest_of(bs("bc")), 2});
  m.total_size = 3;
  const std::string text = write_chunk_manifest_json(m);
  EXPECT_EQ(text, "{\"chunks\":[{\"sha\":\"" + hex_encode(crypto::sha256(bs("a"))) + "\",\"size\":1},{\"sha\":\"" +
                      hex_encode(crypto::sha256(bs("bc"))) + "\",\"size\":2}],\"total_size\":3,\"v\":1}");
  auto back = parse_chunk_dag_manifest(bs(text));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // The test leaves `v` unset, so this also relies on a new manifest starting at version 1.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(write_chunk_manifest_json(ChunkManifest{}), "{\"chunks\":[],\"total_size\":0,\"v\":1}");
}

TEST(ChunkManifest, ReaderRefusals) {
  // 64 hex digits decode to the 32 bytes a digest needs.
  const std::string h64(64, 'A');  // upper case parses
  // A non-empty message is matched as a prefix, so rows ending in "parse: " leave the parser's own
  // wording open. The accepted rows include a positional array form and an unknown key. Among the
  // refused ones, size 4294967296 is 2^32, one more than a u32 holds, and 62 hex digits give 31
  // bytes.
  struct Case {
    std::string text;
    std::string message;  // empty: parses
  } cases[] = {
      {"{\"v\":1,\"total_size\":0,\"chunks\":[{\"sha\":\"" + h64 + "\",\"size\":0}]}", ""},
      {"[1,0,[[\"" + h64 + "\",0]]]", ""},
      {"{\"v\":1,\"total_size\":0,\"chunks\":[],\"extra\":true}", ""},
      {"{\"v\":1,\"total_size\":0,\"chunks\":[]} x", "backend: chunk_dag manifest JSON parse: "},
      {"{\"v\":1,\"v\":1,\"total_size\":0,\"chunks\":[]}", "backend: chunk_dag manifest JSON parse: duplicate field `v`"},
      {"{\"v\":1,\"chunks\":[]}", "backend: chunk_dag manifest JSON parse: missing field `total_size`"},
      {"{\"v\":1,\"total_size\":0,\"chunks\":[{\"sha\":\"" + h64 + "\",\"size\":4294967296}]}",
       "backend: chunk_dag manifest JSON parse: "},
      {"{\"v\":1,\"total_size\":0,\"chunks\":[{\"sha\":\"" + std::string(62, 'a') + "\",\"size\":1}]}",
       "backend: chunk_dag manifest chunk sha is 31 bytes, expected 32"},
      {"{\"v\":1,\"total_size\":0,\"chunks\":[{\"sha\":\"abc\",\"size\":1}]}",
       "backend: chunk_dag manifest chunk sha hex: "},
      {"not json", "backend: chunk_dag manifest JSON parse: "},
  };
  for (const auto& c : cases) {
    auto r = parse_chunk_dag_manifest(bs(c.text));
    if (c.message.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // parsed manifest.
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
    }
  }
}

TEST(ChunkManifest, UploadChecks) {
  const Bytes a{1, 2, 3}, b{4};
  // The fields are version, total size and chunks; 4 is the sum of the chunk sizes 3 and 1.
  ChunkManifest m{1, 4, {{digest_of(a), 3}, {digest_of(b), 1}}};
  std::vector<ChunkBody> bodies{{digest_of(a), BlobBody::inline_bytes(a)}, {digest_of(b), BlobBody::inline_bytes(b)}};
  // The result has one row for each chunk, in manifest order, and then the row of the manifest
  // itself: 2 + 1 = 3.
  auto rows = build_chunk_dag_manifest(m, bodies);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->back().storage_kind, "chunk_dag");
  // The manifest row records the size of the content it describes, 4 bytes, not the length of its
  // JSON. Its digest, checked next, is taken over that JSON.
  EXPECT_EQ(rows->back().size_bytes, 4);
  EXPECT_EQ(rows->back().sha256, digest_of(*rows->back().bytes_inline));

  // The cap of 3 bytes just admits both inline bodies (3 and 1 bytes), so the cap does not hide
  // the check under test. If a bad upload is accepted, the lambda returns an empty string and the
  // caller's comparison fails too, without reading an error that is not there.
  auto err = [&](ChunkManifest mm, std::vector<ChunkBody> bb) {
    auto r = build_chunk_dag_manifest(mm, bb, 3);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().display();
  };
  // No bodies are passed either, yet the sum is what gets reported: the manifest is checked
  // against itself before the bodies are counted.
  EXPECT_EQ(err(ChunkManifest{1, 5, m.chunks}, {}), "invalid argument: chunk_dag manifest total_size 5 != sum of chunk sizes 4");
  EXPECT_EQ(err(m, {bodies[0]}), "invalid argument: put_blob_chunks: 1 chunk bodies supplied but manifest names 2 chunks");
  // Bodies are matched to manifest entries by position, so the right set in the wrong order is
  // refused.
  EXPECT_TRUE(err(m, {bodies[1], bodies[0]}).starts_with("invalid argument: put_blob_chunks: chunk[0] sha "));
  // 2 + 2 still makes 4, which gets this manifest past the sum check and leaves the size of chunk
  // 0 as the mismatch.
  ChunkManifest wrong_size{1, 4, {{digest_of(a), 2}, {digest_of(b), 2}}};
  EXPECT_EQ(err(wrong_size, bodies), "invalid argument: put_blob_chunks: chunk[0] is 3 bytes but manifest size is 2");
  // The first body claims the digest of `a` but carries `b`. Its length is wrong as well, 1 byte
  // instead of 3, so the expected error also fixes the order: hash first, then size.
  std::vector<ChunkBody> lying{{digest_of(a), BlobBody::inline_bytes(b)}, bodies[1]};
  EXPECT_TRUE(err(m, lying).starts_with("blob hash mismatch: expected sha256=" + hex_encode(digest_of(a))));
  // An external chunk is stored by reference whatever its scheme (nothing
  // fetches it); only an exact "s3://" prefix makes the kind "s3".
  const std::pair<const char*, const char*> kinds[] = {
      {"s3://bucket/key", "s3"},         {"s3://", "s3"},
      {"S3://bucket/key", "external_url"}, {"s3:/bucket", "external_url"},
      {"s3", "external_url"},            {"https://x/a", "external_url"},
      {"file:///etc/passwd", "external_url"},
  };
  for (const auto& [uri, kind] : kinds) {
    std::vector<ChunkBody> ext{{digest_of(a), BlobBody::external({uri, 3, {}})}, bodies[1]};
    // The manifest JSON holds two 64-digit hashes and so needs well over 128 bytes; a cap of 1000
    // leaves room for it.
    auto r = build_chunk_dag_manifest(m, ext, 1000);
    ASSERT_TRUE(r.has_value()) << uri;
    EXPECT_EQ((*r)[0].storage_kind, kind) << uri;
    EXPECT_EQ((*r)[0].external_ref, std::optional<std::string>(uri));
  }
  // The manifest itself must fit the cap: 3 bytes cannot hold it.
  std::vector<ChunkBody> ok{{digest_of(a), BlobBody::external({"https://x/a", 3, {}})}, bodies[1]};
  EXPECT_TRUE(err(m, ok).starts_with("inline blob size "));
}

TEST(ChunkManifest, LiveChunksAndSealing) {
  const Bytes a(10, 1);
  // Ten bytes under a cap of ten pass and eleven are refused below, so the cap is inclusive.
  auto row = validate_chunk_body(BlobBody::inline_bytes(a), 10);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->sha256, digest_of(a));
  EXPECT_EQ(row->size_bytes, 10);
  EXPECT_EQ(validate_chunk_body(BlobBody::inline_bytes(Bytes(11)), 10).error().kind, BlobErrorKind::InlineSizeExceeded);
  EXPECT_TRUE(validate_chunk_body(BlobBody::external({"https://x/y", 1, {}})).error().a.starts_with(
      "put_blob_chunk: External chunk body not supported"));
  // A manifest cannot serve as a chunk of another one, so chunk trees stay one level deep.
  EXPECT_TRUE(validate_chunk_body(BlobBody::chunk_dag({})).error().a.starts_with("put_blob_chunk: chunk body is itself"));

  // The same digest appears twice with different sizes. Sealing is given just this list and no
  // bodies, so it adds up the sizes as stated, 10 + 5 = 15, and accepts a repeated chunk.
  auto sealed = build_sealed_stream_manifest("s", {{digest_of(a), 10}, {digest_of(a), 5}});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->first.v, 1u);
  EXPECT_EQ(sealed->first.total_size, 15u);
  EXPECT_EQ(sealed->second.sha256, digest_of(*sealed->second.bytes_inline));
  EXPECT_EQ(sealed->second.size_bytes, 15);
  EXPECT_EQ(build_sealed_stream_manifest("s", {}).error().display(), "invalid argument: stream s has no chunks");
  // 4294967296 is 2^32, the first size that a manifest entry's 32-bit field cannot hold.
  EXPECT_EQ(build_sealed_stream_manifest("s", {{digest_of(a), 4294967296ULL}}).error().display(),
            "invalid argument: seal_stream: chunk size 4294967296 does not fit u32 (one-chunk cap)");
}

// Gives a test a blob store over a private in-memory database. `backend` stays reachable so that
// tests can alter rows by SQL behind the store's back; being declared first, it is destroyed after
// `store`.
struct Chunked {
  std::shared_ptr<engine::SqliteBackend> backend;
  std::unique_ptr<sq::SqliteBlobStore> store;
  Chunked() {
    auto o = sq::open_sqlite_store(":memory:", true);
    // A constructor cannot use the ASSERT macros, because they return a value expression on
    // failure.
    EXPECT_TRUE(o.has_value());
    backend = std::make_shared<engine::SqliteBackend>(std::move(o->connection), true);
    store = std::make_unique<sq::SqliteBlobStore>(backend->connection(),
                                                  sq::directory::SqliteDirectory::create(backend->connection()));
  }
  // Splits `data` into chunks of `chunk` bytes and stores them; the address.
  sq::Digest put(const Bytes& data, std::size_t chunk, ChunkManifest* out = nullptr) {
    ChunkManifest m;
    std::vector<ChunkBody> bodies;
    // The last piece may be shorter: 100 bytes in chunks of 60 give 60 and 40. `chunk` must be
    // above zero or the loop does not advance, and empty data gives a manifest without chunks.
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + chunk)));
      m.chunks.push_back({digest_of(piece), static_cast<std::uint32_t>(piece.size())});
      // Braced initialisers are evaluated left to right, so the digest is taken before the bytes
      // are moved out. The manifest entry above must also come first, since it reads the size of
      // `piece`.
      bodies.push_back({digest_of(piece), BlobBody::inline_bytes(std::move(piece))});
    }
    m.total_size = data.size();
    if (out) *out = m;
    auto r = store->put_blob_chunks(m, bodies);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return *r;
  }
};

TEST(ChunkedBlob, TenMegabytesRebuildByteIdenticalAndRangesCrossChunks) {
  Bytes data(10'000'000);
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  Chunked c;
  ChunkManifest m;
  // Chunks of 1,048,576 bytes split the data into nine full ones and a last one of 562,816 bytes.
  const sq::Digest addr = c.put(data, 1 << 20, &m);
  EXPECT_EQ(addr, digest_of(bs(write_chunk_manifest_json(m))));
  auto whole = c.store->read_whole(addr);
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  // The outer result reports errors; the inner optional says whether the address exists at all.
  ASSERT_TRUE(whole->has_value());
  EXPECT_TRUE(**whole == data);

  const std::uint64_t border = 1 << 20;
  // Both ends are inclusive. The first range takes six bytes, three on either side of the first
  // border; the second is a single byte; the third ends far past the data and is cut to the last
  // byte, 9,999,999.
  for (auto [s, e] : {std::pair<std::uint64_t, std::uint64_t>{border - 3, border + 2}, {0, 0}, {9'999'999, 1ULL << 40}}) {
    auto r = c.store->get_blob_range(addr, s, e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const Bytes& got = std::get<Bytes>(**r);
    const std::uint64_t end = std::min<std::uint64_t>(e, data.size() - 1);
    EXPECT_TRUE(got == Bytes(data.begin() + static_cast<std::ptrdiff_t>(s),
                             data.begin() + static_cast<std::ptrdiff_t>(end + 1)));
  }
  auto body = c.store->get_blob(addr);
  ASSERT_TRUE(body.has_value());
  // get_blob hands back the manifest, unlike read_whole, which joins the chunk bytes.
  ASSERT_NE((*body)->as_chunk_dag(), nullptr);
  EXPECT_EQ(*(*body)->as_chunk_dag(), m);
}

TEST(ChunkedBlob, MissingOrDamagedChunkIsNamedByItsAddress) {
  Bytes data(3000);
  // The pattern repeats every 256 bytes and 1000 is not a multiple of that, so the three chunks
  // start with 0, 88 and 176. Equal chunks would share a digest, and damage to one would then hit
  // the others.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Chunked c;
  ChunkManifest m;
  const sq::Digest addr = c.put(data, 1000, &m);
  const std::string second = hex_encode(ByteSpan(m.chunks[1].sha));
  {
    // The inner scope releases the connection before the store reads through it again.
    auto l = c.backend->lock();
    // The zeros keep the row at 1000 bytes, so the length still fits and the hash is what exposes
    // the change.
    ASSERT_TRUE(l->execute("UPDATE federation_blobs SET bytes_inline = zeroblob(1000) WHERE sha256 = ?1",
                           ByteSpan(m.chunks[1].sha))
                    .has_value());
  }
  auto damaged = c.store->read_whole(addr);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, BlobErrorKind::HashMismatch);
  // The error carries the address of the damaged chunk, not that of the blob being read.
  EXPECT_EQ(damaged.error().a, second);
  // A range that stays inside the first chunk does not touch the damage.
  EXPECT_TRUE(c.store->get_blob_range(addr, 0, 999).has_value());
  {
    auto l = c.backend->lock();
    ASSERT_TRUE(l->execute("DELETE FROM federation_blobs WHERE sha256 = ?1", ByteSpan(m.chunks[1].sha)).has_value());
  }
  // Bytes 500 to 999 come from the first chunk, which is intact, and 1000 to 1500 from the deleted
  // one. The read must fail as a whole instead of returning the first part.
  auto missing = c.store->get_blob_range(addr, 500, 1500);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "backend: chunk_dag covering chunk " + second + " is missing from federation_blobs");
}

TEST(ChunkedBlob, ManifestShorterThanItsRowIsNotAShortRead) {
  Chunked c;
  const Bytes data(100, 9);
  const sq::Digest addr = c.put(data, 60);
  {
    auto l = c.backend->lock();
    // Just the size column changes. The manifest JSON still matches its address and still adds up
    // to 60 + 40 = 100 bytes.
    ASSERT_TRUE(l->execute("UPDATE federation_blobs SET size_bytes = 150 WHERE sha256 = ?1", ByteSpan(addr)).has_value());
  }
  // By the row's 150 bytes this range is valid, but the chunks end at byte 99. Half of the
  // requested 100 bytes must come back as an error, not as a short answer.
  auto r = c.store->get_blob_range(addr, 50, 149);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, BlobErrorKind::Backend);
}

}  // namespace
}  // namespace orvim::persist::blob
