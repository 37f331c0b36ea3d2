// Engine methods of chunked blobs and live streams: a whole chunked upload,
// live appends, sealing, the stream's signed tree heads, inclusion and
// consistency proofs, and subscribers' delivery receipts.
//
// Frame: arguments are extracted, then the closed-engine check, then the
// method's own decoding (ValueError with fixed texts, nothing written), then
// the streams store with the interpreter released. Store failures map
// through `blob_error_to_pyerr`.
#include "base/codec.hpp"
#include "base/record.hpp"
#include "orvim-verify-core/signed_tree_head.hpp"
#include "persist/args/records.hpp"
#include "persist/blob/body.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/stream_records.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/stream/dispatch.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace blob = orvim::persist::blob;

[[noreturn]] void raise_blob(const blob::BlobError& e) { throw_py(blob_error_to_pyerr(e)); }

// Used as unwrap(blocking(...)): the store call runs without the interpreter, and a failure
// becomes a Python exception after blocking has returned and the interpreter is held again. Keep
// the unwrap outside the lambda. A void result has no value to move out, hence the if constexpr.
template <class T>
T unwrap(Result<T, blob::BlobError>&& r) {
  if (!r) raise_blob(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// stream_store: the streams store of the engine's back end (SQLite or Postgres).
std::unique_ptr<persist::stream::StreamStore> stream_store(EngineState& s) {
  // Opens a store object for one call; the calling method owns it and it is destroyed on return. A
  // null result is raised as a back-end error, so callers can dereference the pointer without a
  // test of their own.
  auto store = persist::stream::open_stream_store(s.engine.backend(), directory_of(s));
  if (!store) raise_blob(blob::BlobError::backend("stream store: no back end"));
  return store;
}

std::array<std::uint8_t, 32> digest_arg(std::string_view hex_text) {
  // The copy below has no bound of its own. It relies on parse_sha256_hex_arg giving no more than
  // 32 bytes, which is what 64 hex digits decode to; keep that true if the parser changes.
  const std::string raw = parse_sha256_hex_arg(hex_text);
  std::array<std::uint8_t, 32> d{};
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

// 32 bytes become 64 hex characters. This builds a Python string, so it must run with the
// interpreter held.
Ref hex_text(const std::array<std::uint8_t, 32>& d) { return new_text(hex_encode(ByteSpan(d.data(), d.size()))); }

[[noreturn]] void value_error(std::string text) { throw_py({ExcClass::ValueError, std::move(text)}); }

// Decodes everything first and opens the store last, so malformed JSON, a bad digest or bad base64
// leaves the store untouched. Manifest and bodies come from two separate lists of the payload and
// go to the store together in a single put_blob_chunks call.
struct PutBlobChunksJson {
  static constexpr const char* name = "put_blob_chunks_json";
  static constexpr const char* doc =
      "put_blob_chunks_json($self, payload_json)\n--\n\nStore a whole chunked blob (every chunk and its manifest) in "
      "one transaction.";
  static constexpr Param params[] = {{"payload_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // A view into the Python argument, not a copy. It is parsed into records before the
    // interpreter is released, and no later step reads it.
    const std::string_view text = text_view(a[0], "payload_json");
    check_open(s);
    auto w = json::read_record<persist::args::PutBlobChunksJsonWire>(text);
    if (!w) value_error(std::string(persist::args::kPutBlobChunksJsonDecode) + w.error().text());
    blob::ChunkManifest m;
    m.v = w->manifest.v;
    m.total_size = w->manifest.total_size;
    // Entries keep the order in which they were sent. A digest that digest_arg refuses ends the
    // call here, before the bodies are looked at.
    for (const auto& c : w->manifest.chunks) m.chunks.push_back(blob::ChunkRef{digest_arg(c.sha), c.size});
    std::vector<blob::ChunkBody> bodies;
    for (auto& c : w->chunks) {
      blob::ChunkBody b;
      b.sha = digest_arg(c.sha);
      // The body is moved out of the parsed record, so the chunks in w must not be read again
      // after this loop.
      auto body = blob::to_blob_body(std::move(c.body));
      if (!body) value_error("put_blob_chunks_json inline base64 decode: " + body.error());
      b.body = std::move(*body);
      bodies.push_back(std::move(b));
    }
    auto store_ptr = blob::open_blob_store(s.engine.backend(), directory_of(s));
    if (!store_ptr) raise_blob(blob::BlobError::backend("blob store: no back end"));
    blob::BlobStore& store = *store_ptr;
    unwrap(blocking([&] { return store.put_blob_chunks(m, bodies); }));
    return none();
  }
};

struct PutBlobChunk {
  static constexpr const char* name = "put_blob_chunk";
  static constexpr const char* doc =
      "put_blob_chunk($self, stream_id, seq, body_b64, epoch)\n--\n\nAppend one chunk to a live stream at the next "
      "position; the chunk's SHA-256 as hex.";
  static constexpr Param params[] = {{"stream_id", true}, {"seq", true}, {"body_b64", true}, {"epoch", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    // This method does not compare seq with the length of the stream; seq and epoch reach the
    // store as given.
    const std::uint64_t seq = to_u64(a[1], "seq");
    const std::string b64 = to_text(a[2], "body_b64");
    const std::uint64_t epoch = to_u64(a[3], "epoch");
    check_open(s);
    auto bytes = base64_decode(b64);
    if (!bytes) value_error("put_blob_chunk body base64 decode: " + bytes.error().message);
    const blob::BlobBody body = blob::BlobBody::inline_bytes(std::move(*bytes));
    auto store = stream_store(s);
    // Read from the inside out: the store appends without the interpreter, unwrap raises a
    // failure, and hex_text then builds the Python string with the interpreter held. The lambda
    // refers to locals that own their data, so nothing it reads depends on a Python object.
    return hex_text(unwrap(blocking([&] { return store->put_blob_chunk(stream_id, seq, body, epoch); })));
  }
};

struct SealStream {
  static constexpr const char* name = "seal_stream";
  static constexpr const char* doc =
      "seal_stream($self, stream_id)\n--\n\nStore the stream's chunk manifest as a blob and mark its chunks sealed; "
      "the manifest's SHA-256 as hex.";
  static constexpr Param params[] = {{"stream_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    check_open(s);
    auto store = stream_store(s);
    // Same chain as in PutBlobChunk, but the digest that comes back is the manifest's, not a
    // chunk's.
    return hex_text(unwrap(blocking([&] { return store->seal_stream(stream_id); })));
  }
};

struct PutStreamSth {
  static constexpr const char* name = "put_stream_sth";
  static constexpr const char* doc =
      "put_stream_sth($self, sth_json, producer_key_id)\n--\n\nStore a producer-signed tree head whose root the "
      "stored chunks reproduce.";
  static constexpr Param params[] = {{"sth_json", true}, {"producer_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "sth_json");
    const std::string key_id = to_text(a[1], "producer_key_id");
    check_open(s);
    // A parse failure is raised before the store is opened. Signature and root are not examined in
    // this method; the parsed head goes to the store together with the key id.
    auto sth = verify::signed_tree_head_from_json(text);
    if (!sth) value_error("put_stream_sth: sth_json parse: " + sth.error().text());
    auto store = stream_store(s);
    unwrap(blocking([&] { return store->put_stream_sth(*sth, key_id); }));
    return none();
  }
};

struct LatestStreamSth {
  static constexpr const char* name = "latest_stream_sth";
  static constexpr const char* doc =
      "latest_stream_sth($self, stream_id)\n--\n\nThe stream's stored tree head of the largest size as JSON, or None.";
  static constexpr Param params[] = {{"stream_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    check_open(s);
    auto store = stream_store(s);
    // Two layers are peeled off here. unwrap turns a store failure into an exception; what remains
    // is an optional, whose empty state means that there is no stored head and becomes None. The
    // proof methods and the two get methods below follow the same pattern.
    auto sth = unwrap(blocking([&] { return store->latest_stream_sth(stream_id); }));
    if (!sth) return none();
    return new_text(verify::to_json(*sth));
  }
};

struct StreamInclusionProof {
  static constexpr const char* name = "stream_inclusion_proof";
  static constexpr const char* doc =
      "stream_inclusion_proof($self, stream_id, leaf_index, tree_size)\n--\n\nThe inclusion proof of a chunk in the "
      "tree of the first tree_size chunks as JSON, or None.";
  static constexpr Param params[] = {{"stream_id", true}, {"leaf_index", true}, {"tree_size", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    // leaf and size have the same type, so the compiler would accept them swapped; keep the leaf
    // first, as in the parameter list. Their ranges are not tested here.
    const std::uint64_t leaf = to_u64(a[1], "leaf_index");
    const std::uint64_t size = to_u64(a[2], "tree_size");
    check_open(s);
    auto store = stream_store(s);
    auto p = unwrap(blocking([&] { return store->inclusion_proof(stream_id, leaf, size); }));
    if (!p) return none();
    return new_text(verify::to_json(*p));
  }
};

struct StreamConsistencyProof {
  static constexpr const char* name = "stream_consistency_proof";
  static constexpr const char* doc =
      "stream_consistency_proof($self, stream_id, from_size, to_size)\n--\n\nThe consistency proof between two tree "
      "sizes of the stream as JSON, or None.";
  static constexpr Param params[] = {{"stream_id", true}, {"from_size", true}, {"to_size", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    // The two sizes are passed on without being compared. An empty answer from the store gives
    // None, while a store failure raises.
    const std::uint64_t from = to_u64(a[1], "from_size");
    const std::uint64_t to = to_u64(a[2], "to_size");
    check_open(s);
    auto store = stream_store(s);
    auto p = unwrap(blocking([&] { return store->consistency_proof(stream_id, from, to); }));
    if (!p) return none();
    return new_text(verify::to_json(*p));
  }
};

struct PutDeliveryReceipt {
  static constexpr const char* name = "put_delivery_receipt";
  static constexpr const char* doc =
      "put_delivery_receipt($self, receipt_json)\n--\n\nStore a subscriber-signed receipt for a published root.";
  static constexpr Param params[] = {{"receipt_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "receipt_json");
    check_open(s);
    auto rc = json::read_record<blob::DeliveryReceipt>(text);
    if (!rc) value_error("put_delivery_receipt: receipt_json parse: " + rc.error().text());
    auto store = stream_store(s);
    unwrap(blocking([&] { return store->put_delivery_receipt(*rc); }));
    return none();
  }
};

struct ListDeliveryReceiptsFor {
  static constexpr const char* name = "list_delivery_receipts_for";
  static constexpr const char* doc =
      "list_delivery_receipts_for($self, stream_id, limit)\n--\n\nThe stream's receipts ordered by k, then "
      "subscriber key id, as a JSON array.";
  static constexpr Param params[] = {{"stream_id", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string stream_id = to_text(a[0], "stream_id");
    // limit is signed and not tested here, so zero and negative values reach the store as given.
    const std::int64_t limit = to_i64(a[1], "limit");
    check_open(s);
    auto store = stream_store(s);
    auto list = unwrap(blocking([&] { return store->list_delivery_receipts_for(stream_id, limit); }));
    return new_text(blob::DeliveryReceipt::write_json_list(list));
  }
};

// Fountain content: the store keeps signed manifests and opaque symbols;
// failures map through `fountain_error_to_pyerr`.

template <class T>
T unwrap_fountain(Result<T, persist::stream::FountainStoreError>&& r) {
  // A FountainStoreError has its own mapping to Python errors, so fountain results cannot go
  // through unwrap. As there, the value is moved out and a void result returns nothing.
  if (!r) throw_py(fountain_error_to_pyerr(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// fountain_store: the fountain store of the engine's back end (SQLite or Postgres).
std::unique_ptr<persist::stream::FountainStore> fountain_store(EngineState& s) {
  // Same contract as stream_store: the caller gets a non-null store that lives for one call, but
  // failures here use the fountain mapping.
  auto store = persist::stream::open_fountain_store(s.engine.backend(), directory_of(s));
  if (!store)
    throw_py(fountain_error_to_pyerr(persist::stream::FountainStoreError::backend("fountain store: no back end")));
  return store;
}

// Shared by PutFountainContent and PutAggregatedTier, so the message names the argument and not
// the method. m is a Result, so its value has to be moved out explicitly; returning *m would copy
// it.
blob::FountainManifestV1 manifest_arg(std::string_view text) {
  auto m = json::read_record<blob::FountainManifestV1>(text);
  if (!m) value_error("decode manifest_json: " + m.error().text());
  return std::move(*m);
}

std::vector<blob::FountainSymbolV1> symbols_arg(std::string_view text) {
  auto v = json::parse(text);
  if (!v) value_error("decode symbols_json: " + v.error().text());
  // as_array below needs an array, so the type is tested first. An object such as {"a": 1} is
  // refused, while [] passes and gives an empty vector.
  if (!v->is_array()) value_error("decode symbols_json: invalid type: expected a sequence");
  std::vector<blob::FountainSymbolV1> out;
  // Symbols keep their order in the text. One bad element ends the call, and those read before it
  // are discarded with out.
  for (const auto& e : v->as_array()) {
    auto sym = json::read_record_from_value<blob::FountainSymbolV1>(e);
    if (!sym) value_error("decode symbols_json: " + sym.error().text());
    out.push_back(std::move(*sym));
  }
  return out;
}

// tier_word: "full" 0, "t2" 1, "t3" 2, "t4" 3, "t5" 4; nullopt otherwise.
std::optional<std::uint8_t> tier_word(std::string_view w) {
  // The position in this list is the number handed to the store, so the words must not be
  // reordered: "t3" stands at index 2 and gives 2. The match is exact, so "T3" gives nullopt. The
  // loop bound of 5 has to follow the length of the list.
  static constexpr std::string_view kWords[] = {"full", "t2", "t3", "t4", "t5"};
  for (std::uint8_t i = 0; i < 5; ++i)
    if (w == kWords[i]) return i;
  return std::nullopt;
}

struct PutFountainContent {
  static constexpr const char* name = "put_fountain_content";
  static constexpr const char* doc =
      "put_fountain_content($self, manifest_json, symbols_json)\n--\n\nAdmit a signed fountain manifest and its "
      "symbols (verified against the publisher's directory key and the signed hashes) in one transaction.";
  static constexpr Param params[] = {{"manifest_json", true}, {"symbols_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view mt = text_view(a[0], "manifest_json");
    const std::string_view st = text_view(a[1], "symbols_json");
    check_open(s);
    // The manifest is decoded first, so when both texts are malformed its error is the one raised.
    // The views mt and st are not read again after these two lines.
    const auto m = manifest_arg(mt);
    const auto syms = symbols_arg(st);
    auto store = fountain_store(s);
    unwrap_fountain(blocking([&] { return store->put_fountain_content(m, syms); }));
    return none();
  }
};

struct GetFountainContent {
  static constexpr const char* name = "get_fountain_content";
  static constexpr const char* doc =
      "get_fountain_content($self, content_id, corpus_kind)\n--\n\nThe unit's manifest, verified present symbols "
      "and state (full, partial or envelope_only) as JSON, or None.";
  static constexpr Param params[] = {{"content_id", true}, {"corpus_kind", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "content_id");
    const std::string kind = to_text(a[1], "corpus_kind");
    check_open(s);
    auto store = fountain_store(s);
    // The unit is looked up by content id and corpus kind together, the same pair that the two
    // evict_fountain_content methods take.
    auto c = unwrap_fountain(blocking([&] { return store->get_fountain_content(id, kind); }));
    if (!c) return none();
    return new_text(c->to_json());
  }
};

struct ListHeldFountainContent {
  static constexpr const char* name = "list_held_fountain_content";
  static constexpr const char* doc =
      "list_held_fountain_content($self, publisher_key_id)\n--\n\nThe publisher's held units with their symbol "
      "counts, as a JSON array.";
  static constexpr Param params[] = {{"publisher_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string key = to_text(a[0], "publisher_key_id");
    check_open(s);
    auto store = fountain_store(s);
    auto list = unwrap_fountain(blocking([&] { return store->list_held_fountain_content(key); }));
    // There is no None case here: a publisher with no held units still gets a JSON list.
    return new_text(persist::stream::held_meta_list_json(list));
  }
};

struct EvictFountainContentToTier {
  static constexpr const char* name = "evict_fountain_content_to_tier";
  static constexpr const char* doc =
      "evict_fountain_content_to_tier($self, content_id, corpus_kind, tier)\n--\n\nKeep the tier's share of the "
      "unit's symbols (lowest retention_priority first); the number of symbols removed.";
  static constexpr Param params[] = {{"content_id", true}, {"corpus_kind", true}, {"tier", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "content_id");
    const std::string kind = to_text(a[1], "corpus_kind");
    const std::string word = to_text(a[2], "tier");
    check_open(s);
    // The word is translated after check_open, so a closed engine is reported before an unknown
    // tier. "full" is accepted like the others and passes 0 to the store.
    const auto tier = tier_word(word);
    if (!tier) value_error("unknown fountain tier " + debug_quoted(word) + " — one of full|t2|t3|t4|t5");
    auto store = fountain_store(s);
    return new_int(unwrap_fountain(blocking([&] { return store->evict_to_tier(id, kind, *tier); })));
  }
};

struct EvictFountainContentHardDelete {
  static constexpr const char* name = "evict_fountain_content_hard_delete";
  static constexpr const char* doc =
      "evict_fountain_content_hard_delete($self, content_id, corpus_kind)\n--\n\nDrop all of the unit's symbols, "
      "keeping its manifest; the number removed.";
  static constexpr Param params[] = {{"content_id", true}, {"corpus_kind", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "content_id");
    const std::string kind = to_text(a[1], "corpus_kind");
    check_open(s);
    auto store = fountain_store(s);
    // Reached by its own method and not through a tier word: even "t5" goes to evict_to_tier.
    return new_int(unwrap_fountain(blocking([&] { return store->hard_delete(id, kind); })));
  }
};

blob::AggregationMetaV1 agg_arg(std::string_view text) {
  auto m = json::read_record<blob::AggregationMetaV1>(text);
  if (!m) value_error("decode agg_json: " + m.error().text());
  return std::move(*m);
}

// The records serialize to JSON themselves, so they are joined with commas and not quoted again:
// two records R and S give [R,S], and an empty list gives [].
Ref aggregation_list(const std::vector<blob::AggregationRecordV1>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    out += list[i].serialize();
  }
  out += ']';
  return new_text(out);
}

struct PutAggregatedTier {
  static constexpr const char* name = "put_aggregated_tier";
  static constexpr const char* doc =
      "put_aggregated_tier($self, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms)\n--\n\nAdmit a "
      "composite unit and its aggregator-signed aggregation record in one transaction.";
  static constexpr Param params[] = {
      {"manifest_json", true}, {"symbols_json", true}, {"agg_json", true}, {"aggregated_at_unix_ms", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view mt = text_view(a[0], "manifest_json");
    const std::string_view st = text_view(a[1], "symbols_json");
    const std::string_view at = text_view(a[2], "agg_json");
    // The time comes from the caller and is passed on unchanged; no clock is read here.
    const std::int64_t when = to_i64(a[3], "aggregated_at_unix_ms");
    check_open(s);
    // The three texts are decoded before the store is opened, so a malformed one leaves nothing
    // written. The single store call then gets the unit and its aggregation record together, which
    // lets both be admitted in one transaction.
    const auto m = manifest_arg(mt);
    const auto syms = symbols_arg(st);
    const auto agg = agg_arg(at);
    auto store = fountain_store(s);
    unwrap_fountain(blocking([&] { return store->put_aggregated_tier(m, syms, agg, when); }));
    return none();
  }
};

struct GetAggregation {
  static constexpr const char* name = "get_aggregation";
  static constexpr const char* doc =
      "get_aggregation($self, aggregate_content_id)\n--\n\nThe composite's aggregation record as JSON, or None.";
  static constexpr Param params[] = {{"aggregate_content_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "aggregate_content_id");
    check_open(s);
    auto store = fountain_store(s);
    // The aggregate's content id alone is the key here; unlike get_fountain_content, no corpus
    // kind is given.
    auto rec = unwrap_fountain(blocking([&] { return store->get_aggregation(id); }));
    if (!rec) return none();
    return new_text(rec->serialize());
  }
};

struct ListAggregationsAtLevel {
  static constexpr const char* name = "list_aggregations_at_level";
  static constexpr const char* doc =
      "list_aggregations_at_level($self, level, limit)\n--\n\nThe aggregation records at one pyramid level as a "
      "JSON array, oldest first.";
  static constexpr Param params[] = {{"level", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::int64_t level = to_i64(a[0], "level");
    const std::int64_t limit = to_i64(a[1], "limit");
    check_open(s);
    auto store = fountain_store(s);
    // blocking has finished before aggregation_list builds the text, so the records are serialized
    // with the interpreter held, from a list that this call owns.
    return aggregation_list(unwrap_fountain(blocking([&] { return store->list_aggregations_at_level(level, limit); })));
  }
};

// After the closed check the arguments are decoded in a fixed order: sources, consent, target
// tier. The first that fails raises its ValueError and the store is not called. The choice between
// hard delete and shedding is not made here; consent, pressure and tier go to the store as plain
// values.
struct DescendAggregatedSources {
  static constexpr const char* name = "descend_aggregated_sources";
  static constexpr const char* doc =
      "descend_aggregated_sources($self, aggregate_content_id, sources_json, consent, under_capacity_pressure, "
      "target_tier=None)\n--\n\nRetire the folded sources of a composite (after re-deriving its member "
      "commitment): hard-delete on withdrawn consent, shed to the target tier under capacity pressure; the number "
      "of symbols removed.";
  static constexpr Param params[] = {{"aggregate_content_id", true},
                                     {"sources_json", true},
                                     {"consent", true},
                                     {"under_capacity_pressure", true},
                                     {"target_tier", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "aggregate_content_id");
    const std::string_view src = text_view(a[1], "sources_json");
    const std::string consent_text = to_text(a[2], "consent");
    const bool pressure = to_bool(a[3], "under_capacity_pressure");
    std::optional<std::string> target;
    // An omitted argument arrives as a null pointer, an explicit None as Py_None. Both leave
    // target empty, and neither must reach to_text.
    if (a[4] != nullptr && a[4] != Py_None) target = to_text(a[4], "target_tier");
    check_open(s);
    std::vector<persist::stream::SourceRef> sources;
    {
      // The parsed tree ends with this block while sources lives on to the store call, so a
      // SourceRef must hold its own copies of the strings.
      auto v = json::parse(src);
      if (!v) value_error("decode sources_json: " + v.error().text());
      if (!v->is_array()) value_error("decode sources_json: invalid type: expected a sequence");
      for (const auto& e : v->as_array()) {
        // The tests run left to right and stop at the first that decides, so the size is known to
        // be 2 before elements 0 and 1 are read. [["a","b"]] gives one source; [["a"]] and
        // [["a",1]] are refused. An empty outer array gives no sources and is not refused here.
        if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() ||
            !e.as_array()[1].is_string())
          value_error("decode sources_json: invalid type: expected a [content_id, corpus_kind] pair of strings");
        sources.emplace_back(e.as_array()[0].as_string(), e.as_array()[1].as_string());
      }
    }
    // Declared without a value: the branches below either assign it or throw, so it is set before
    // the store reads it. A new branch must do one or the other.
    persist::stream::Consent consent;
    if (consent_text == "active") {
      consent = persist::stream::Consent::Active;
    } else if (consent_text == "withdrawn") {
      consent = persist::stream::Consent::Withdrawn;
    } else if (consent_text == "unknown") {
      consent = persist::stream::Consent::Unknown;
    } else {
      value_error("unknown consent " + debug_quoted(consent_text) + " — one of active|withdrawn|unknown");
    }
    // 5 is one past the highest number that tier_word gives ("t5" is 4), so leaving target_tier
    // out is not the same as passing "t5". The message below calls this case the floor.
    std::uint8_t tier = 5;
    if (target) {
      const auto t = tier_word(*target);
      if (!t)
        value_error("unknown target_tier " + debug_quoted(*target) + " — one of full|t2|t3|t4|t5 or null (floor)");
      tier = *t;
    }
    auto store = fountain_store(s);
    return new_int(unwrap_fountain(
        blocking([&] { return store->descend_aggregated_sources(id, sources, consent, pressure, tier); })));
  }
};

struct EvictAggregatedTier {
  static constexpr const char* name = "evict_aggregated_tier";
  static constexpr const char* doc =
      "evict_aggregated_tier($self, aggregate_content_id, tier)\n--\n\nHard-delete the composite's symbols when it "
      "sits at that level; the number removed (0 otherwise).";
  static constexpr Param params[] = {{"aggregate_content_id", true}, {"tier", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "aggregate_content_id");
    // Here the tier is a number, not one of the words that evict_fountain_content_to_tier takes;
    // it skips tier_word and goes to the store as given.
    const std::uint32_t tier = to_u32(a[1], "tier");
    check_open(s);
    auto store = fountain_store(s);
    return new_int(unwrap_fountain(blocking([&] { return store->evict_aggregated_tier(id, tier); })));
  }
};

}  // namespace

// The 19 entries match the 19 method structs above; a struct that is not pushed here is not put in
// the table. No terminating entry is added.
void add_stream_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutBlobChunksJson>());
  t.push_back(method<PutBlobChunk>());
  t.push_back(method<SealStream>());
  t.push_back(method<PutStreamSth>());
  t.push_back(method<LatestStreamSth>());
  t.push_back(method<StreamInclusionProof>());
  t.push_back(method<StreamConsistencyProof>());
  t.push_back(method<PutDeliveryReceipt>());
  t.push_back(method<ListDeliveryReceiptsFor>());
  t.push_back(method<PutFountainContent>());
  t.push_back(method<GetFountainContent>());
  t.push_back(method<ListHeldFountainContent>());
  t.push_back(method<EvictFountainContentToTier>());
  t.push_back(method<EvictFountainContentHardDelete>());
  t.push_back(method<PutAggregatedTier>());
  t.push_back(method<GetAggregation>());
  t.push_back(method<ListAggregationsAtLevel>());
  t.push_back(method<DescendAggregatedSources>());
  t.push_back(method<EvictAggregatedTier>());
}

}  // namespace orvim::py::persist_mod
