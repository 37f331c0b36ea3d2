// The Postgres streams store (stream.hpp).
//
// Appends take no lock of their own: two appends at one position are decided
// by the (stream_id, seq) primary key, the loser seeing no inserted row; the
// per-epoch count is read inside the append's transaction, so concurrent
// appends to one epoch may each see room for one more chunk.
#include "persist/store/postgres/stream.hpp"

#include "persist/store/postgres/directory_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

using blob::BlobError;
using Digest = stream::StreamStore::Digest;

// Binds the digest as its raw bytes, matching the BYTEA digest columns; hex text would never equal
// what is stored there.
PgParam digest_param(const Digest& d) { return PgParam::bytes(ByteSpan(d.data(), d.size())); }
// Database failures become backend errors that carry the name of the step that failed, while
// refusals of the caller's input are built separately as invalid_argument.
BlobError be(std::string_view ctx, const PgError& e) { return BlobError::backend(with_context(ctx, e)); }

// Takes a connection from the pool and turns a pool failure into the store's own error type. The
// client is moved out to the caller, whose local variable then holds it for the rest of the
// method.
Result<PooledClient, BlobError> checkout(PostgresBackend& backend) {
  auto c = pg_acquire_client(backend.pool());
  if (!c) return unexpected(BlobError::backend(c.error().message()));
  return std::move(*c);
}

// Shared by chunk writes and by the sealed manifest. The five placeholders must stay in the order
// chunk_row_params builds them. A digest that is already stored is no error: the existing row is
// kept as it is, including its access time and read count, so equal bodies share one row.
constexpr std::string_view kInsertBlob =
    "INSERT INTO rododazaz.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type, last_accessed_at, access_count) VALUES ($1, $2, $3, $4, $5, NULL, NOW(), 0) ON CONFLICT (sha256) DO "
    "NOTHING";

// The values for $1 to $5 of kInsertBlob, in that order. A missing inline body is bound as SQL
// NULL rather than as empty bytes, which keeps "no body here" distinct from "a body of zero
// length".
std::vector<PgParam> chunk_row_params(const blob::ChunkBlobRow& r) {
  return {digest_param(r.sha256), PgParam::text(r.storage_kind),
          r.bytes_inline ? PgParam::bytes(*r.bytes_inline) : PgParam::null(), PgParam::opt_text(r.external_ref),
          PgParam::i64(r.size_bytes)};
}

}  // namespace

// Stores one chunk body as a blob and records its place in the stream, both in one transaction, so
// the index never gains a row whose blob insert was lost. The result is the digest of the body,
// which seal_stream and chunk_hashes later read back from the index in seq order.
stream::StreamStore::R<Digest> PostgresStreamStore::put_blob_chunk(const std::string& stream_id, std::uint64_t seq,
                                                                   const blob::BlobBody& body, std::uint64_t epoch) {
  // The body and the arguments are checked before a connection is taken, so a refused call costs
  // the pool and the database nothing.
  auto row = blob::validate_chunk_body(body, inline_cap_);
  if (!row) return unexpected(row.error());
  // This has to come before the casts further down: seq and epoch are unsigned but are bound as
  // signed 64-bit values, where 2^63 would turn into a negative number.
  if (auto a = stream::check_chunk_args(seq, epoch, integer_type_); !a) return unexpected(a.error());
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // The transaction is declared after the client and so is destroyed before it; swapping the two
  // would let the connection go while the transaction object still refers to it.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  // The affected count is deliberately not looked at: zero rows means that the same bytes are
  // already stored, perhaps by another stream, and the index row below can point at them just as
  // well.
  if (auto ins = (*client)->exec(kInsertBlob, chunk_row_params(*row)); !ins)
    return unexpected(be("put_blob_chunk blob insert", ins.error()));
  const auto e64 = static_cast<std::int64_t>(epoch);
  // Counted before the index insert, so the number excludes the chunk being added: an epoch that
  // holds three chunks gives 3 here. COUNT(*) without GROUP BY returns exactly one row even for an
  // unknown stream, which is why row 0 is read without a check.
  auto count = (*client)->exec(
      "SELECT COUNT(*) AS n FROM rododazaz.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2",
      {PgParam::text(stream_id), PgParam::i64(e64)});
  if (!count) return unexpected(be("put_blob_chunk epoch count", count.error()));
  auto n = count->row(0).i64("n");
  if (!n) return unexpected(BlobError::backend(n.error()));
  // A full epoch is the caller's error, not the backend's. Because this runs before the insert,
  // repeating an existing seq in a full epoch reports the full epoch and not the duplicate.
  if (auto full = stream::epoch_full_refusal(stream_id, epoch, *n)) return unexpected(BlobError::invalid_argument(*full));
  // ON CONFLICT turns a taken position into zero affected rows instead of a database error, which
  // would leave the transaction aborted and the cause to be worked out from an error code.
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES ($1, $2, "
      "$3, $4, $5) ON CONFLICT (stream_id, seq) DO NOTHING",
      {PgParam::text(stream_id), PgParam::i64(static_cast<std::int64_t>(seq)), digest_param(row->sha256),
       PgParam::i64(e64), PgParam::i64(row->size_bytes)});
  if (!ins) return unexpected(be("put_blob_chunk index insert", ins.error()));
  // A taken position is refused even when the bytes are the same as those stored, since nothing is
  // compared here; a caller that repeats a write must expect this error. The return comes before
  // the commit, so the blob insert above is not made permanent by this call.
  if (ins->affected() == 0)
    return unexpected(
        BlobError::invalid_argument("stream " + stream_id + " seq " + std::to_string(seq) + " already exists"));
  if (auto cm = tx->commit(); !cm) return unexpected(be("put_blob_chunk commit", cm.error()));
  // Returned only once the commit has succeeded, so a caller holding the digest knows that both
  // rows were stored.
  return row->sha256;
}

// Reads the stream's chunks in order, builds a manifest from them, stores it through the same blob
// insert as a chunk, and stamps the chunk rows as sealed. All of it is one transaction, so no
// chunk is marked sealed without its manifest. The digest returned is the manifest's, not that of
// a chunk.
stream::StreamStore::R<Digest> PostgresStreamStore::seal_stream(const std::string& stream_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  // The order by seq decides the order of the chunks in the manifest; without it Postgres may
  // return the rows in any order, and the manifest would not describe the stream's byte sequence.
  auto rows = (*client)->exec(
      "SELECT chunk_sha, size_bytes FROM rododazaz.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC",
      {PgParam::text(stream_id)});
  if (!rows) return unexpected(be("seal_stream index read", rows.error()));
  std::vector<blob::StreamChunk> chunks;
  for (int i = 0; i < rows->rows(); ++i) {
    auto sha = rows->row(i).bytes("chunk_sha");
    if (!sha) return unexpected(BlobError::backend(sha.error()));
    // The length is checked before the copy below, because std::copy writes as many bytes as the
    // column holds and knows nothing of the size of the digest it fills.
    if (sha->size() != 32)
      return unexpected(
          BlobError::backend("seal_stream: chunk_sha is " + std::to_string(sha->size()) + " bytes, expected 32"));
    auto size = rows->row(i).i64("size_bytes");
    if (!size) return unexpected(BlobError::backend(size.error()));
    // A negative size must stop here: cast to unsigned, -1 would become 18446744073709551615 and
    // enter the manifest as the chunk's length.
    if (*size < 0) return unexpected(BlobError::backend("seal_stream row: negative size_bytes"));
    blob::StreamChunk ch;
    std::copy(sha->begin(), sha->end(), ch.sha.begin());
    ch.size = static_cast<std::uint64_t>(*size);
    chunks.push_back(ch);
  }
  // A stream without any rows reaches this point with an empty chunk list, so it is the builder
  // that decides what sealing an empty or unknown stream means. Its errors are passed on
  // unchanged.
  auto built = blob::build_sealed_stream_manifest(stream_id, chunks, inline_cap_);
  if (!built) return unexpected(built.error());
  // A reference into built, which lives until the method returns, so the digest can still be read
  // after the commit.
  const blob::ChunkBlobRow& row = built->second;
  if (auto ins = (*client)->exec(kInsertBlob, chunk_row_params(row)); !ins)
    return unexpected(be("seal_stream manifest insert", ins.error()));
  // The update covers every chunk row of the stream, whether stamped before or not, so sealing
  // again moves the earlier times. NOW() is the start time of the transaction in Postgres, so all
  // rows of one call get the same time.
  if (auto u = (*client)->exec("UPDATE rododazaz.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1",
                               {PgParam::text(stream_id)});
      !u)
    return unexpected(be("seal_stream sealed_at", u.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(be("seal_stream commit", cm.error()));
  return row.sha256;
}

// Lists the chunk digests in stream order. This is a single statement, which sees one snapshot by
// itself, so no transaction is opened. An unknown stream gives an empty list, not an error.
stream::StreamStore::R<std::vector<Digest>> PostgresStreamStore::chunk_hashes(const std::string& stream_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto rows = (*client)->exec(
      "SELECT chunk_sha FROM rododazaz.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC",
      {PgParam::text(stream_id)});
  if (!rows) return unexpected(be("load stream chunk hashes", rows.error()));
  std::vector<Digest> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int i = 0; i < rows->rows(); ++i) {
    auto sha = rows->row(i).bytes("chunk_sha");
    if (!sha) return unexpected(BlobError::backend(sha.error()));
    // Turns the column's bytes into a digest or an error; one bad row fails the whole call,
    // because a list with a gap would shift the position of every later chunk.
    auto d = stream::digest_column(*sha);
    if (!d) return unexpected(d.error());
    out.push_back(*d);
  }
  return out;
}

// Stores a tree head at most once per stream and tree size, and reports how it relates to what was
// there: newly inserted, the same root, or a different root at the same size. It never replaces a
// stored head.
stream::StreamStore::R<stream::StreamStore::Stored> PostgresStreamStore::insert_sth(const SthRow& row) {
  // The column is JSONB: the witnesses' text is bound as the JSON value it writes.
  auto witnesses = json::parse(row.witnesses_json);
  // Text that does not parse is refused before a connection is taken.
  if (!witnesses) return unexpected(BlobError::backend("put_stream_sth witness json: " + witnesses.error().text()));
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // The epoch column is written as 0 for every head. A head already stored at this stream and tree
  // size gives zero affected rows and leads to the comparison below.
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
      "producer_key_id, signature_blob, witness_signatures) VALUES ($1, $2, 0, $3, $4, $5, $6, $7) ON CONFLICT "
      "(stream_id, tree_size) DO NOTHING",
      {PgParam::text(row.stream_id), PgParam::i64(row.tree_size), digest_param(row.root), PgParam::time(row.signed_at),
       PgParam::text(row.producer_key_id), PgParam::bytes(as_bytes(row.signature_json)), PgParam::json(*witnesses)});
  if (!ins) return unexpected(be("put_stream_sth insert", ins.error()));
  if (ins->affected() == 1) return Stored::Inserted;
  // Only the root is compared on a conflict. A head with the same root but another signature or
  // witness list counts as the same, and the stored signature and witnesses stay.
  auto stored = (*client)->query_opt(
      "SELECT root_hash FROM rododazaz.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2",
      {PgParam::text(row.stream_id), PgParam::i64(row.tree_size)});
  if (!stored) return unexpected(be("put_stream_sth conflict re-read", stored.error()));
  // There is no transaction around the insert and this read, so the row that caused the conflict
  // may be gone by now; that is reported as an error rather than as either outcome.
  if (!*stored) return unexpected(BlobError::backend("put_stream_sth conflict re-read: no row"));
  auto root = (*stored)->row(0).bytes("root_hash");
  if (!root) return unexpected(BlobError::backend("put_stream_sth conflict re-read: " + root.error()));
  // The length must be tested first. This form of std::equal takes its length from the stored
  // value alone, so an empty column would compare as equal and one longer than 32 bytes would read
  // past the end of the root.
  const bool same = root->size() == 32 && std::equal(root->begin(), root->end(), row.root.begin());
  return same ? Stored::SameAsStored : Stored::DiffersFromStored;
}

// Returns the head with the largest tree size, which need not be the one signed last.
stream::StreamStore::R<std::optional<orvim::verify::SignedTreeHead>> PostgresStreamStore::latest_stream_sth(
    const std::string& stream_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto r = (*client)->query_opt(
      "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM rododazaz.federation_stream_sth "
      "WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1",
      {PgParam::text(stream_id)});
  if (!r) return unexpected(be("latest_stream_sth select", r.error()));
  // A stream with no head yet is a normal result, an empty optional, and stays distinct from a
  // failed read.
  if (!*r) return std::optional<orvim::verify::SignedTreeHead>{};
  const PgRow row = (*r)->row(0);
  // Each column is read just before its check (size, root, time, signature,
  // witnesses), so a head damaged in several places names its first fault
  // in that order.
  auto size = row.i64("tree_size");
  if (!size) return unexpected(BlobError::backend(size.error()));
  // Refused before the value is handed on, as a tree cannot have fewer than zero leaves.
  if (*size < 0) return unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
  auto root = row.bytes("root_hash");
  if (!root) return unexpected(BlobError::backend(root.error()));
  // The converted digest is thrown away, since sth_from_row takes the raw bytes. The call is here
  // so that a malformed root is reported before the later columns are read.
  if (auto d = stream::digest_column(*root); !d) return unexpected(d.error());
  auto at = row.time("signed_at");
  if (!at) return unexpected(BlobError::backend(at.error()));
  auto sig = row.bytes("signature_blob");
  if (!sig) return unexpected(BlobError::backend(sig.error()));
  auto witnesses = row.json("witness_signatures");
  if (!witnesses) return unexpected(BlobError::backend(witnesses.error()));
  // The stored JSON value, printed back as the text the witness reader takes.
  auto sth = stream::sth_from_row(stream_id, *size, *root, *at, *sig, json::to_compact_string(*witnesses));
  if (!sth) return unexpected(sth.error());
  return std::optional<orvim::verify::SignedTreeHead>{std::move(*sth)};
}

// Stores a subscriber's receipt if the root it names has been published for the stream, and
// otherwise answers NoPublishedRoot. On a repeat it compares roots in the way insert_sth does. The
// root check and the insert share one transaction.
stream::StreamStore::R<stream::StreamStore::Stored> PostgresStreamStore::insert_receipt(const blob::DeliveryReceipt& rc,
                                                                                       const std::string& sig) {
  const auto k64 = static_cast<std::int64_t>(rc.k);
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("put_delivery_receipt tx", tx.error()));
  const PgParam root = PgParam::bytes(ByteSpan(rc.chunk_root.data(), rc.chunk_root.size()));
  // A head matches when it has the same root and covers at least k chunks. With this root
  // published at tree size 8, receipts for k of 5 or 8 pass and one for k of 9 does not.
  auto published = (*client)->exec(
      "SELECT COUNT(*) AS n FROM rododazaz.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 AND "
      "tree_size >= $3",
      {PgParam::text(rc.stream_id), root, PgParam::i64(k64)});
  if (!published) return unexpected(be("put_delivery_receipt STH JOIN", published.error()));
  auto n = published->row(0).i64("n");
  if (!n) return unexpected(BlobError::backend(n.error()));
  // Nothing has been written at this point, so leaving without a commit loses nothing.
  if (*n == 0) return Stored::NoPublishedRoot;
  // The key is stream, subscriber and k; the epoch is not part of it, so a second receipt that
  // differs only in epoch meets the stored one. The receive time is taken from this program's
  // clock, not from the database's NOW().
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (stream_id, subscriber_key_id, k) "
      "DO NOTHING",
      {PgParam::text(rc.stream_id), PgParam::text(rc.subscriber_key_id),
       PgParam::i64(static_cast<std::int64_t>(rc.epoch)), PgParam::i64(k64), root, PgParam::bytes(as_bytes(sig)),
       PgParam::time(detail::now_micros())});
  if (!ins) return unexpected(be("put_delivery_receipt insert", ins.error()));
  // This is the one path that changed a row and so the one that commits; the paths after a
  // conflict only read.
  if (ins->affected() == 1) {
    if (auto cm = tx->commit(); !cm) return unexpected(be("put_delivery_receipt commit", cm.error()));
    return Stored::Inserted;
  }
  // The insert says only that a row exists, not what it holds, so the stored root is fetched to
  // tell a harmless repeat from a receipt that contradicts it.
  auto stored = (*client)->query_opt(
      "SELECT chunk_root FROM rododazaz.federation_stream_delivery_receipts WHERE stream_id = $1 AND "
      "subscriber_key_id = $2 AND k = $3",
      {PgParam::text(rc.stream_id), PgParam::text(rc.subscriber_key_id), PgParam::i64(k64)});
  if (!stored) return unexpected(be("put_delivery_receipt conflict re-read", stored.error()));
  if (!*stored) return unexpected(BlobError::backend("put_delivery_receipt conflict re-read: no row"));
  auto got = (*stored)->row(0).bytes("chunk_root");
  if (!got) return unexpected(BlobError::backend(got.error()));
  // As with tree heads, the length test guards the comparison, and the root alone decides: a
  // different signature over the same root still counts as the same receipt.
  const bool same = got->size() == 32 && std::equal(got->begin(), got->end(), rc.chunk_root.begin());
  return same ? Stored::SameAsStored : Stored::DiffersFromStored;
}

// Lists receipts by k and then by subscriber, which makes the order fixed when several subscribers
// acknowledge the same k, and so makes the cut at the limit repeatable. The limit goes to Postgres
// unchanged: 0 gives an empty list, and a negative value is refused there and comes back as a
// backend error.
stream::StreamStore::R<std::vector<blob::DeliveryReceipt>> PostgresStreamStore::list_delivery_receipts_for(
    const std::string& stream_id, std::int64_t limit) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto rows = (*client)->exec(
      "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM "
      "rododazaz.federation_stream_delivery_receipts WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT "
      "$2",
      {PgParam::text(stream_id), PgParam::i64(limit)});
  if (!rows) return unexpected(be("list_delivery_receipts_for query", rows.error()));
  std::vector<blob::DeliveryReceipt> out;
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow row = rows->row(i);
    auto sub = row.text("subscriber_key_id");
    auto epoch = row.i64("epoch");
    auto k = row.i64("k");
    auto root = row.bytes("chunk_root");
    auto sig = row.bytes("signature_blob");
    // All five columns have been read by now, and the first error in select order is the one
    // reported. The pointers refer to the named results above, which outlive the loop. This must
    // stay ahead of the next call, which dereferences every result without asking again.
    for (const std::string* e : {sub ? nullptr : &sub.error(), epoch ? nullptr : &epoch.error(),
                                 k ? nullptr : &k.error(), root ? nullptr : &root.error(),
                                 sig ? nullptr : &sig.error()})
      if (e != nullptr) return unexpected(BlobError::backend(*e));
    auto rc = stream::receipt_from_row(stream_id, std::move(*sub), *epoch, *k, *root, *sig);
    // One row that cannot be rebuilt fails the whole list, so a caller never takes a shortened
    // list for the complete one.
    if (!rc) return unexpected(rc.error());
    out.push_back(std::move(*rc));
  }
  return out;
}

}  // namespace orvim::persist::store::postgres
