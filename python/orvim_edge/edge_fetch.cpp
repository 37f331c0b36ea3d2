// The Edge's fetch methods: `fetch_content` (one peer, one digest) and
// `fetch_blob_swarm` (a chunked blob from several holders at once). Digest
// arguments are checked here, with the interpreter held, before anything is
// sent; the fetch itself runs on the engine's runtime (run_async) with the
// interpreter released. Neither reads or writes the persistence engine.
//
// Digest argument: exactly 64 bytes of text, 32 pairs of hexadecimal digits
// of either case, high nibble first; the first pair that is not two digits
// is refused with "invalid digit found in string".
#include <limits>

#include "base/codec.hpp"
#include "edge/core/blob_swarm.hpp"
#include "edge/core/content_source.hpp"
#include "edge/core/edge.hpp"
#include "persist/blob/dispatch.hpp"
#include "python/orvim_edge/handles.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a digest text whose length was already checked; ValueError
// "{parse_prefix}: invalid digit found in string" at the first bad pair.
edge::Digest32 digest_of(const std::string& text, const char* parse_prefix) {
  edge::Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw_py({ExcClass::ValueError, std::string(parse_prefix) + ": invalid digit found in string"});
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Ref reply_dict(const edge::ContentReply& r) {
  Ref d = new_dict();
  switch (r.kind) {
    case edge::ContentReply::Kind::Bytes:
      dict_set(d.get(), "kind", new_text("bytes"));
      dict_set(d.get(), "bytes", new_bytes(std::span<const std::uint8_t>(r.bytes)));
      break;
    case edge::ContentReply::Kind::Miss:
      dict_set(d.get(), "kind", new_text("content_miss"));
      dict_set(d.get(), "reason", new_text(r.reason));
      break;
    case edge::ContentReply::Kind::External:
      dict_set(d.get(), "kind", new_text("external"));
      dict_set(d.get(), "external_uri", new_text(r.external_uri));
      dict_set(d.get(), "external_sha256_hex", new_text(r.external_sha256_hex));
      break;
  }
  return d;
}

constexpr Param kContentParams[] = {{"peer_key_id", true}, {"sha256", true}, {"timeout_ms", false}};
PyObject* fetch_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.fetch_content()", kContentParams, args, nargs, kw);
    std::string peer = to_text(a[0], "peer_key_id");
    const std::string hex = to_text(a[1], "sha256");
    const std::uint64_t timeout_ms = a[2] != nullptr ? to_u64(a[2], "timeout_ms") : 30000;
    if (hex.size() != 64) {
      throw_py({ExcClass::ValueError, "sha256 must be a 64-char hex string, got " + std::to_string(hex.size()) + " chars"});
    }
    const edge::Digest32 digest = digest_of(hex, "sha256 hex parse");
    const std::shared_ptr<edge::Edge> e = edge_ptr(self);
    const SharedSpawner spawner = spawner_of(self);
    auto r = without_gil([&] {
      return run_async<Result<edge::ContentReply, edge::EdgeError>>(
          *spawner, [e, peer = std::move(peer), digest, timeout_ms] { return e->fetch_content(peer, digest, timeout_ms); });
    });
    if (!r) throw_py({ExcClass::RuntimeError, "fetch_content: " + r.error().display()});
    return reply_dict(*r).release();
  });
}

constexpr Param kSwarmParams[] = {{"blob_sha256_hex", true}, {"manifest_chunks", true}, {"total_size", true},
                                  {"holders", true},         {"timeout_ms", false}};
PyObject* fetch_blob_swarm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.fetch_blob_swarm()", kSwarmParams, args, nargs, kw);
    const std::string blob_hex = to_text(a[0], "blob_sha256_hex");
    const auto chunks = to_text_u64_pairs(a[1], "manifest_chunks");
    const std::uint64_t total_size = to_u64(a[2], "total_size");
    std::vector<std::string> holders = to_text_list(a[3], "holders");
    const std::uint64_t timeout_ms = a[4] != nullptr ? to_u64(a[4], "timeout_ms") : 30000;

    if (blob_hex.size() != 64) {
      throw_py({ExcClass::ValueError,
                "blob_sha256_hex must be a 64-char hex string, got " + std::to_string(blob_hex.size()) + " chars"});
    }
    const edge::Digest32 blob = digest_of(blob_hex, "blob_sha256 hex parse");
    std::vector<edge::ManifestChunk> manifest;
    manifest.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& [sha_hex, size] = chunks[i];
      if (sha_hex.size() != 64) {
        throw_py({ExcClass::ValueError, "manifest_chunks[" + std::to_string(i) + "].sha_hex must be 64 chars, got " +
                                            std::to_string(sha_hex.size())});
      }
      manifest.push_back(edge::ManifestChunk{digest_of(sha_hex, "chunk_sha hex parse"), size});
    }

    edge::SwarmConfig config;
    // A per-chunk wait longer than about 34 years is as good as none, and
    // keeps the clock arithmetic of the waits in range.
    config.chunk_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
    config.rtt_alpha = 0.3;
    config.endgame_threshold = 2;
    config.max_in_flight_per_holder = 4;
    config.dishonest_threshold = 1;
    config.edge = edge_ptr(self);
    config.substrate = edge::make_memory_chunk_substrate();
    const SharedSpawner spawner = spawner_of(self);
    auto r = without_gil([&] {
      return run_async<Result<Bytes, edge::SwarmError>>(
          *spawner, [config, blob, manifest = std::move(manifest), total_size, holders = std::move(holders)] {
            return edge::fetch_blob_swarm(config, blob, manifest, total_size, holders);
          });
    });
    if (!r) throw_py({ExcClass::RuntimeError, "fetch_blob_swarm: " + r.error().display()});
    return new_bytes(std::span<const std::uint8_t>(*r)).release();
  });
}

}  // namespace

// The other half of fetching: the edge answers its peers' content and chunk
// requests from the engine's blob store, on either back end.
void attach_edge_services(edge::Edge& e, const persist::engine::BackendDispatch& backend,
                          const std::shared_ptr<persist::federation::FederationDirectory>& directory) {
  if (std::shared_ptr<persist::blob::BlobStore> store = persist::blob::open_blob_store(backend, directory)) {
    e.serve_content(edge::make_blob_store_content_source(std::move(store), e.local_key_id()));
  }
}

void add_fetch_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("fetch_content", fetch_content,
                       "fetch_content($self, peer_key_id, sha256, timeout_ms=30000)\n--\n\nAsk one peer for the "
                       "content with this SHA-256 (64 hex characters): {\"kind\": \"bytes\", \"bytes\": ...}, "
                       "{\"kind\": \"content_miss\", \"reason\": ...} or {\"kind\": \"external\", \"external_uri\": "
                       "..., \"external_sha256_hex\": ...}."));
  t.push_back(fast_def("fetch_blob_swarm", fetch_blob_swarm,
                       "fetch_blob_swarm($self, blob_sha256_hex, manifest_chunks, total_size, holders, "
                       "timeout_ms=30000)\n--\n\nFetch a chunked blob from several holders at once; every chunk is "
                       "checked against its digest and the blob against its own. Returns the blob's bytes."));
}

}  // namespace orvim::py::edge_mod
