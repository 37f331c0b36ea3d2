// Rows that the SQLite stream and fountain stores read by position: each
// column must hold its own storage class (text, integer, blob), and a row
// that does not fails the read with the row error of the first bad column in
// the order the reader takes them, never with a value converted from another
// class. The rows are planted directly: admission is tested elsewhere. (A
// number written into a TEXT column is stored as text, so blobs stand in for
// foreign values there.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/blob_scope.hpp"
#include "persist/store/sqlite/fountain.hpp"
#include "persist/store/sqlite/stream.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::store::sqlite {
namespace {

struct Fixture {
  std::shared_ptr<GuardedConnection> conn = federation::testing::open_store();
  SqliteStreamStore streams{conn, nullptr};
  SqliteFountainStore fountain{conn, nullptr};
  SqliteBlobStore blobs{conn, nullptr};

  void run(const std::string& sql) {
    auto c = conn->lock();
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }
};

struct Case {
  const char* name;
  std::string damage;  // statements run on the planted row
  std::string error;
};

TEST(SqlitePositionRows, StreamReceiptsAndTreeHeads) {
  Fixture f;
  f.run(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES ('s', 'sub', 0, 1, zeroblob(32), x'00', 't');"
      "INSERT INTO federation_stream_sth (stream_id, tree_size, root_hash, signed_at, producer_key_id, "
      "signature_blob) VALUES ('s', 1, zeroblob(32), '2026-01-01T00:00:00+00:00', 'p', x'00');");
  const std::vector<Case> receipts = {
      {"subscriber as blob", "UPDATE federation_stream_delivery_receipts SET subscriber_key_id = x'35'",
       "list_delivery_receipts_for query: Invalid column type Blob at index: 0, name: subscriber_key_id"},
      {"text epoch", "UPDATE federation_stream_delivery_receipts SET subscriber_key_id = 'sub', epoch = 'e'",
       "list_delivery_receipts_for query: Invalid column type Text at index: 1, name: epoch"},
      {"real k", "UPDATE federation_stream_delivery_receipts SET epoch = 0, k = 1.5",
       "list_delivery_receipts_for query: Invalid column type Real at index: 2, name: k"},
      {"root as text", "UPDATE federation_stream_delivery_receipts SET k = 1, chunk_root = hex(zeroblob(16))",
       "list_delivery_receipts_for query: Invalid column type Text at index: 3, name: chunk_root"},
      {"signature as text",
       "UPDATE federation_stream_delivery_receipts SET chunk_root = zeroblob(32), signature_blob = '{}'",
       "list_delivery_receipts_for query: Invalid column type Text at index: 4, name: signature_blob"},
  };
  for (const Case& tc : receipts) {
    f.run(tc.damage);
    auto got = f.streams.list_delivery_receipts_for("s", 10);
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().code(), "blob_backend") << tc.name;
    EXPECT_EQ(got.error().a, tc.error) << tc.name;
  }

  // The listing reads every row before it converts any: a later receipt
  // whose columns cannot be read fails it ahead of an earlier one whose
  // signature does not decode.
  f.run(
      "UPDATE federation_stream_delivery_receipts SET signature_blob = x'00';"
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES ('s', 'sub', 'e', 2, zeroblob(32), x'00', 't');");
  auto listed = f.streams.list_delivery_receipts_for("s", 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().a, "list_delivery_receipts_for query: Invalid column type Text at index: 1, name: epoch");
  f.run("DELETE FROM federation_stream_delivery_receipts WHERE k = 2");
  listed = f.streams.list_delivery_receipts_for("s", 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().a.starts_with("stream-sth signature deserialize: ")) << listed.error().a;

  // A stream's chunk hashes are all read before any length is judged: a
  // step that fails after a short hash is the read's failure. The view
  // shadows the table to plant both faults, which its checks keep out.
  f.run(
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES ('c', 1, zeroblob(32), 1), "
      "('c', 2, zeroblob(32), 1);"
      "CREATE TEMP VIEW federation_stream_chunks AS SELECT stream_id, seq, CASE seq WHEN 1 THEN zeroblob(31) ELSE "
      "json('not json') END AS chunk_sha FROM main.federation_stream_chunks;");
  auto hashes = f.streams.chunk_hashes("c");
  ASSERT_FALSE(hashes.has_value());
  EXPECT_EQ(hashes.error().a, "load stream chunk hashes: malformed JSON");
  f.run("DROP VIEW temp.federation_stream_chunks");

  const std::vector<Case> heads = {
      {"text size", "UPDATE federation_stream_sth SET tree_size = 'one'",
       "latest_stream_sth query: Invalid column type Text at index: 0, name: tree_size"},
      {"root as text", "UPDATE federation_stream_sth SET tree_size = 1, root_hash = hex(zeroblob(16))",
       "latest_stream_sth query: Invalid column type Text at index: 1, name: root_hash"},
      {"time as blob", "UPDATE federation_stream_sth SET root_hash = zeroblob(32), signed_at = x'3230'",
       "latest_stream_sth query: Invalid column type Blob at index: 2, name: signed_at"},
      {"signature as text",
       "UPDATE federation_stream_sth SET signed_at = '2026-01-01T00:00:00+00:00', signature_blob = '{}'",
       "latest_stream_sth query: Invalid column type Text at index: 3, name: signature_blob"},
      {"witnesses as blob", "UPDATE federation_stream_sth SET signature_blob = x'00', witness_signatures = x'5b5d'",
       "latest_stream_sth query: Invalid column type Blob at index: 4, name: witness_signatures"},
  };
  for (const Case& tc : heads) {
    f.run(tc.damage);
    auto got = f.streams.latest_stream_sth("s");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().a, tc.error) << tc.name;
  }

  // Readable columns with damaged values are judged in a fixed order: the
  // size (then the root, which the table's check keeps whole), the time,
  // then the signature (here not JSON), so a row damaged in several places
  // always names the same first fault.
  const std::vector<Case> values = {
      {"negative size before an unreadable time",
       "UPDATE federation_stream_sth SET witness_signatures = '[]', tree_size = -1, signed_at = 'nope'",
       "latest_stream_sth: negative tree_size"},
      {"unreadable time before the signature", "UPDATE federation_stream_sth SET tree_size = 1",
       "latest_stream_sth signed_at parse: "},
      {"signature last", "UPDATE federation_stream_sth SET signed_at = '2026-01-01T00:00:00+00:00'",
       "stream-sth signature deserialize: "},
  };
  for (const Case& tc : values) {
    f.run(tc.damage);
    auto got = f.streams.latest_stream_sth("s");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().code(), "blob_backend") << tc.name;
    EXPECT_TRUE(got.error().a.starts_with(tc.error)) << tc.name << ": " << got.error().a;
  }
}

// The chunk index is read by position too: a hash that is text (of 32
// characters, which the length check lets in) or a size that is text is the
// read's row error, never the text's bytes taken as a hash or a size; the
// seal stores nothing then.
TEST(SqlitePositionRows, StreamChunkIndexRows) {
  Fixture f;
  f.run(
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, size_bytes) VALUES ('c', 0, zeroblob(32), "
      "1);");
  const std::vector<Case> cases = {
      {"hash as text", "UPDATE federation_stream_chunks SET chunk_sha = hex(zeroblob(16))",
       "Invalid column type Text at index: 0, name: chunk_sha"},
      {"size as text", "UPDATE federation_stream_chunks SET chunk_sha = zeroblob(32), size_bytes = 'one'",
       "Invalid column type Text at index: 1, name: size_bytes"},
  };
  for (const Case& tc : cases) {
    f.run(tc.damage);
    auto sealed = f.streams.seal_stream("c");
    ASSERT_FALSE(sealed.has_value()) << tc.name;
    EXPECT_EQ(sealed.error().code(), "blob_backend") << tc.name;
    EXPECT_EQ(sealed.error().a, "seal_stream row: " + tc.error) << tc.name;
    auto c = f.conn->lock();
    auto manifests = c->prepare("SELECT COUNT(*) FROM federation_blobs WHERE storage_kind = 'chunk_dag'");
    ASSERT_TRUE(manifests.has_value());
    ASSERT_TRUE((*manifests).step().value_or(false));
    EXPECT_EQ((*manifests).column_int64(0), 0) << tc.name;
  }
  f.run("UPDATE federation_stream_chunks SET chunk_sha = hex(zeroblob(16)), size_bytes = 1");
  auto hashes = f.streams.chunk_hashes("c");
  ASSERT_FALSE(hashes.has_value());
  EXPECT_EQ(hashes.error().a, "load stream chunk hashes: Invalid column type Text at index: 0, name: chunk_sha");
}

// The signed hash list of the one planted symbol, the byte 0x00.
constexpr const char* kHashes = R"('["6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"]')";

TEST(SqlitePositionRows, FountainManifestSymbolsAndAggregations) {
  Fixture f;
  f.run(
      "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('c', 'text', 1, 4, 2, 64, 1000, 1, " + std::string(kHashes) +
      ", '{}', 's', 'pq', 'pub', '2026-01-01T00:00:00+00:00');"
      "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
      "VALUES ('c', 0, 1, x'00');"
      "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
      "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ('g', 'text', 1, 2, 'mc', x'7b7d', 5);");
  ASSERT_TRUE(f.fountain.read_fountain_manifest("c", "text").has_value());
  auto content = f.fountain.get_fountain_content("c", "text");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  ASSERT_TRUE(content->has_value());
  auto agg = f.fountain.get_aggregation("g");
  ASSERT_TRUE(agg.has_value()) << agg.error().message();

  const std::vector<Case> manifests = {
      {"real version", "UPDATE content_manifest SET manifest_version = 1.5",
       "backend: read content_manifest: Invalid column type Real at index: 2, name: manifest_version"},
      // Every column is read before the JSON columns are parsed.
      {"hashes as blob, bad envelope",
       "UPDATE content_manifest SET manifest_version = 1, envelope = '{', symbol_hashes = x'5b5d'",
       "backend: read content_manifest: Invalid column type Blob at index: 8, name: symbol_hashes"},
      {"key id as blob",
       "UPDATE content_manifest SET envelope = '{}', symbol_hashes = " + std::string(kHashes) + ", pqc_key_id = x'37'",
       "backend: read content_manifest: Invalid column type Blob at index: 12, name: pqc_key_id"},
  };
  for (const Case& tc : manifests) {
    f.run(tc.damage);
    auto got = f.fountain.read_fountain_manifest("c", "text");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().message(), tc.error) << tc.name;
  }

  f.run("UPDATE content_manifest SET pqc_key_id = 'pub'; UPDATE content_symbols SET symbol_bytes = 'abc'");
  auto symbols = f.fountain.get_fountain_content("c", "text");
  ASSERT_FALSE(symbols.has_value());
  EXPECT_EQ(symbols.error().message(),
            "backend: read content_symbols: Invalid column type Text at index: 3, name: symbol_bytes");

  // An integer that holds no symbol id (32 bits) or priority (8 bits) fails
  // with the row reader's own out-of-range text: the value, then the column.
  const std::vector<Case> out_of_range = {
      {"id above 32 bits", "UPDATE content_symbols SET symbol_bytes = x'00', symbol_id = 4294967296",
       "backend: read content_symbols: Integer 4294967296 out of range at index 1"},
      {"priority above 8 bits", "UPDATE content_symbols SET symbol_id = 0, retention_priority = 256",
       "backend: read content_symbols: Integer 256 out of range at index 2"},
      {"negative priority", "UPDATE content_symbols SET retention_priority = -1",
       "backend: read content_symbols: Integer -1 out of range at index 2"},
  };
  for (const Case& tc : out_of_range) {
    f.run(tc.damage);
    auto got = f.fountain.get_fountain_content("c", "text");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().message(), tc.error) << tc.name;
  }
  f.run("UPDATE content_symbols SET retention_priority = 1");

  const std::vector<Case> aggregations = {
      {"meta as text", "UPDATE content_aggregation SET aggregation_meta = '{}'",
       "backend: read content_aggregation: Invalid column type Text at index: 5, name: aggregation_meta"},
      {"text time", "UPDATE content_aggregation SET aggregation_meta = x'7b7d', aggregated_at_unix_ms = 'now'",
       "backend: read content_aggregation: Invalid column type Text at index: 6, name: aggregated_at_unix_ms"},
  };
  for (const Case& tc : aggregations) {
    f.run(tc.damage);
    auto got = f.fountain.get_aggregation("g");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().message(), tc.error) << tc.name;
  }

  // A level's listing reads every row before it checks any: a later row
  // whose columns cannot be read fails it ahead of an earlier row whose
  // fan-in is negative.
  f.run(
      "UPDATE content_aggregation SET aggregated_at_unix_ms = 5, fan_in = -1;"
      "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
      "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ('h', 'text', 1, 2, x'00', x'7b7d', 6);");
  auto level = f.fountain.list_aggregations_at_level(1, 10);
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().message(),
            "backend: list content_aggregation: Invalid column type Blob at index: 4, name: member_commitment");
  f.run("DELETE FROM content_aggregation WHERE aggregate_content_id = 'h'");
  level = f.fountain.list_aggregations_at_level(1, 10);
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().message(), "backend: fan_in out of u64 range");
}

// Blob rows: the body columns of get_blob and get_blob_range and the scope
// blob columns. Only what the table's rules let through can be planted: a
// body held as text, a media type or reference held as a blob, a size or an
// epoch held as text.
TEST(SqlitePositionRows, BlobAndScopeBlobRows) {
  Fixture f;
  blob::Digest inline_sha{};
  inline_sha[0] = 1;
  blob::Digest external_sha{};
  external_sha[0] = 2;
  const std::array<std::uint8_t, 32> record{};
  f.run(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES "
      "(x'01" + std::string(62, '0') + "', 'inline', 'body', 4);"
      "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes, media_type) VALUES "
      "(x'02" + std::string(62, '0') + "', 's3', 's3://b/k', 9, x'74');"
      "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, "
      "admitted_at, last_accessed_at) VALUES (zeroblob(32), 0, hex(zeroblob(12)), x'00', zeroblob(16), 0, 't', 't')");

  auto inline_body = f.blobs.get_blob(inline_sha);
  ASSERT_FALSE(inline_body.has_value());
  EXPECT_EQ(inline_body.error().a, "get_blob: Invalid column type Text at index: 1, name: bytes_inline");
  auto external = f.blobs.get_blob(external_sha);
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().a, "get_blob: Invalid column type Blob at index: 4, name: media_type");
  f.run("UPDATE federation_blobs SET media_type = NULL, size_bytes = 'nine' WHERE storage_kind = 's3'");
  external = f.blobs.get_blob(external_sha);
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().a, "get_blob: Invalid column type Text at index: 3, name: size_bytes");
  auto range = f.blobs.get_blob_range(external_sha, 0, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().a, "get_blob_range: Invalid column type Text at index: 1, name: size_bytes");
  f.run("UPDATE federation_blobs SET size_bytes = 9, external_ref = CAST('s3://b/k' AS BLOB) WHERE storage_kind = 's3'");
  range = f.blobs.get_blob_range(external_sha, 0, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().a, "get_blob_range: Invalid column type Blob at index: 2, name: external_ref");

  // A 24-character text nonce is 24 bytes long, but it is not a blob.
  auto symbol = get_scope_blob(*f.conn, record, 0);
  ASSERT_FALSE(symbol.has_value());
  EXPECT_EQ(symbol.error().a, "get_scope_blob: Invalid column type Text at index: 1, name: nonce");
  f.run("UPDATE federation_scope_blobs SET nonce = zeroblob(24), group_dek_epoch = 'one'");
  symbol = get_scope_blob(*f.conn, record, 0);
  ASSERT_FALSE(symbol.has_value());
  EXPECT_EQ(symbol.error().a, "get_scope_blob: Invalid column type Text at index: 4, name: group_dek_epoch");
  f.run("UPDATE federation_scope_blobs SET group_dek_epoch = 3");
  symbol = get_scope_blob(*f.conn, record, 0);
  ASSERT_TRUE(symbol.has_value()) << symbol.error().a;
  ASSERT_TRUE(symbol->has_value());
  EXPECT_EQ((*symbol)->group_dek_epoch, 3u);
}

// A range read takes the body column as a blob, as get_blob does: a body or a
// manifest held as text is the read's row error (a text manifest is not
// walked and served), whatever the text holds.
TEST(SqlitePositionRows, RangeReadsTakeTheBodyAsABlob) {
  Fixture f;
  const std::string chunk = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";  // "abcd"
  f.run("INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (x'" + chunk +
        "', 'inline', x'61626364', 4);"
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (x'03" +
        std::string(62, '0') + "', 'chunk_dag', '{\"chunks\":[{\"sha\":\"" + chunk +
        "\",\"size\":4}],\"total_size\":4,\"v\":1}', 4);"
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (x'" + chunk.substr(0, 62) +
        "00', 'inline', 'abcd', 4);");
  blob::Digest manifest_sha{};
  manifest_sha[0] = 3;
  blob::Digest text_body_sha{};
  auto raw = hex_decode(chunk.substr(0, 62) + "00");
  ASSERT_TRUE(raw.has_value());
  std::copy(raw->begin(), raw->end(), text_body_sha.begin());
  for (const blob::Digest& d : {manifest_sha, text_body_sha}) {
    auto whole = f.blobs.get_blob(d);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().a, "get_blob: Invalid column type Text at index: 1, name: bytes_inline");
    auto range = f.blobs.get_blob_range(d, 0, 3);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().code(), "blob_backend");
    EXPECT_EQ(range.error().a, "get_blob_range: Invalid column type Text at index: 0, name: bytes_inline");
  }
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
