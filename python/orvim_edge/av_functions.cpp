// The chunk sealing functions: both layers at once (`seal_av_chunk`), one
// layer each (`seal_av_inner` once per chunk, `seal_av_outer` once per link)
// and `open_av_chunk`. Pure functions on the calling thread.
//
// The inner nonce comes from (stream_id, epoch, chunk_seq) alone, so the
// caller keeps that triple unique under one epoch key: one sender per
// stream. The sealing functions stamp the opaque codec with layer (0, 0, 0);
// neither is authenticated, and the relay sets its own when it forwards.
#include "edge/av/sealed_chunk.hpp"

#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {
namespace {

using edge::av::ChunkHeader;
using edge::av::SealedAvChunk;

// Fills only the identity fields and the codec; the layer fields keep whatever ChunkHeader gives
// them by default. The three sealing functions share it, so one stream_id, epoch and chunk_seq
// yield the same header whether the layers are sealed together or apart.
ChunkHeader opaque_header(const edge::av::StreamId& stream, std::uint64_t epoch, std::uint64_t chunk_seq) {
  ChunkHeader h;
  h.stream_id = stream;
  h.epoch = epoch;
  h.chunk_seq = chunk_seq;
  h.codec_id = edge::av::kCodecOpaque;
  return h;
}

// Copies into a new Python bytes object, so `b` may die afterwards. When the interpreter refuses,
// new_bytes throws PyErrSet, which guard_call turns into a nullptr return.
Ref bytes_result(const Bytes& b) { return new_bytes(std::span<const std::uint8_t>(b)); }

// The position here is the index used on `a` below: link_seq is fourth, so it is read as a[3].
// Inserting or moving an entry means renumbering those reads and editing the signature text in
// add_av_functions. All entries are required, so no slot is null once bind_fast returns.
constexpr Param kSealChunkParams[] = {{"plaintext", true}, {"transit_key", true}, {"link_id", true},
                                      {"link_seq", true},  {"epoch_dek", true},   {"stream_id", true},
                                      {"epoch", true},     {"chunk_seq", true}};
// Seals both layers in one call. The interpreter lock stays held throughout, since nothing here
// goes through without_gil.
PyObject* seal_chunk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("seal_av_chunk()", kSealChunkParams, args, nargs, kw);
    // The arguments are converted in signature order, before any length check. A chunk_seq of the
    // wrong type is therefore reported ahead of a transit_key of 31 bytes. These strings own the
    // data that the spans passed to seal refer to, so they must outlive that call.
    const std::string plaintext = to_bytes(a[0], "plaintext");
    const std::string transit = to_bytes(a[1], "transit_key");
    const std::string link_id = to_bytes(a[2], "link_id");
    const std::uint64_t link_seq = to_u64(a[3], "link_seq");
    const std::string dek = to_bytes(a[4], "epoch_dek");
    const std::string stream = to_bytes(a[5], "stream_id");
    const std::uint64_t epoch = to_u64(a[6], "epoch");
    const std::uint64_t chunk_seq = to_u64(a[7], "chunk_seq");
    check_len(transit, 32, "transit_key");
    check_len(dek, 32, "epoch_dek");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    auto sealed = SealedAvChunk::seal(span_of(plaintext), span_of(transit), span_of(link_id), link_seq, span_of(dek),
                                      opaque_header(sid, epoch, chunk_seq));
    // throw_py sets the Python exception and throws PyErrSet; guard_call then returns nullptr with
    // that exception still set.
    if (!sealed) throw_py({ExcClass::RuntimeError, "seal_av_chunk: " + sealed.error().display()});
    // release hands the reference to the interpreter. Returning get() instead would let the
    // temporary Ref drop the object before the caller sees it.
    return bytes_result(sealed->to_bytes()).release();
  });
}

constexpr Param kSealInnerParams[] = {
    {"plaintext", true}, {"epoch_dek", true}, {"stream_id", true}, {"epoch", true}, {"chunk_seq", true}};
// Takes no link arguments, so one result can be passed to seal_outer for several links.
PyObject* seal_inner(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("seal_av_inner()", kSealInnerParams, args, nargs, kw);
    const std::string plaintext = to_bytes(a[0], "plaintext");
    const std::string dek = to_bytes(a[1], "epoch_dek");
    const std::string stream = to_bytes(a[2], "stream_id");
    const std::uint64_t epoch = to_u64(a[3], "epoch");
    const std::uint64_t chunk_seq = to_u64(a[4], "chunk_seq");
    check_len(dek, 32, "epoch_dek");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    auto inner = edge::av::seal_av_inner(span_of(plaintext), span_of(dek), opaque_header(sid, epoch, chunk_seq));
    if (!inner) throw_py({ExcClass::RuntimeError, "seal_av_inner: " + inner.error().display()});
    // Only the ciphertext goes back, without its header. The caller has to keep stream_id, epoch
    // and chunk_seq and give the same values to seal_outer.
    return bytes_result(inner->ciphertext).release();
  });
}

constexpr Param kSealOuterParams[] = {{"inner_ciphertext", true}, {"transit_key", true}, {"link_id", true},
                                      {"link_seq", true},         {"stream_id", true},   {"epoch", true},
                                      {"chunk_seq", true}};
// Adds the link layer to a ciphertext made earlier by seal_inner. It takes no epoch key, so it
// works without access to the plaintext.
PyObject* seal_outer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("seal_av_outer()", kSealOuterParams, args, nargs, kw);
    const std::string inner = to_bytes(a[0], "inner_ciphertext");
    const std::string transit = to_bytes(a[1], "transit_key");
    const std::string link_id = to_bytes(a[2], "link_id");
    const std::uint64_t link_seq = to_u64(a[3], "link_seq");
    const std::string stream = to_bytes(a[4], "stream_id");
    const std::uint64_t epoch = to_u64(a[5], "epoch");
    const std::uint64_t chunk_seq = to_u64(a[6], "chunk_seq");
    check_len(transit, 32, "transit_key");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    // Rebuilds the inner result from the caller's bytes and a fresh header. No key is involved at
    // this step, so a triple that differs from the one used for the inner seal is not noticed
    // here.
    const auto parts = edge::av::inner_sealed_from_parts(Bytes(span_of(inner).begin(), span_of(inner).end()),
                                                         opaque_header(sid, epoch, chunk_seq));
    auto sealed = edge::av::seal_av_outer(parts, span_of(transit), span_of(link_id), link_seq);
    if (!sealed) throw_py({ExcClass::RuntimeError, "seal_av_outer: " + sealed.error().display()});
    return bytes_result(sealed->to_bytes()).release();
  });
}

constexpr Param kOpenParams[] = {
    {"sealed_bytes", true}, {"transit_key", true}, {"link_id", true}, {"link_seq", true}, {"epoch_dek", true}};
// Takes no stream_id, epoch or chunk_seq, unlike the sealing functions; the parsed chunk has to
// supply them. link_id and link_seq do come from the caller.
PyObject* open_chunk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("open_av_chunk()", kOpenParams, args, nargs, kw);
    const std::string wire = to_bytes(a[0], "sealed_bytes");
    const std::string transit = to_bytes(a[1], "transit_key");
    const std::string link_id = to_bytes(a[2], "link_id");
    const std::uint64_t link_seq = to_u64(a[3], "link_seq");
    const std::string dek = to_bytes(a[4], "epoch_dek");
    check_len(transit, 32, "transit_key");
    check_len(dek, 32, "epoch_dek");
    // Parsing comes after the key length checks, so a key of the wrong length is reported even
    // when the wire bytes are malformed too.
    auto chunk = SealedAvChunk::from_bytes(span_of(wire));
    // The exception class tells the two failures apart: ValueError for bytes that do not parse,
    // RuntimeError below for a parsed chunk that does not open.
    if (!chunk) throw_py({ExcClass::ValueError, "open_av_chunk: parse: " + chunk.error().display()});
    auto plain = chunk->open(span_of(transit), span_of(link_id), link_seq, span_of(dek));
    if (!plain) throw_py({ExcClass::RuntimeError, "open_av_chunk: aead: " + plain.error().display()});
    return bytes_result(*plain).release();
  });
}

}  // namespace

// Appends four entries to the module's method table and leaves the rest of `t` alone. The null
// entry that must end a PyMethodDef table is not added here.
void add_av_functions(std::vector<PyMethodDef>& t) {
  // In each doc string the interpreter takes the part before the "--" line as the text signature
  // and shows the remainder as the documentation. Binding uses the Param arrays instead, so the
  // names in both must be kept equal by hand.
  t.push_back(fast_def("seal_av_chunk", seal_chunk,
                       "seal_av_chunk(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, "
                       "chunk_seq)\n--\n\nSeal a chunk under the epoch key (inner) and the link's transit "
                       "key (outer); returns the wire bytes."));
  t.push_back(fast_def("open_av_chunk", open_chunk,
                       "open_av_chunk(sealed_bytes, transit_key, link_id, link_seq, epoch_dek)\n--\n\n"
                       "Open both layers of a sealed chunk; returns the plaintext."));
  t.push_back(fast_def("seal_av_inner", seal_inner,
                       "seal_av_inner(plaintext, epoch_dek, stream_id, epoch, chunk_seq)\n--\n\n"
                       "The inner (end-to-end) seal only; returns the inner ciphertext."));
  t.push_back(fast_def("seal_av_outer", seal_outer,
                       "seal_av_outer(inner_ciphertext, transit_key, link_id, link_seq, stream_id, epoch, chunk_seq)"
                       "\n--\n\nThe outer (per-link) seal of an inner ciphertext; returns the wire bytes."));
}

}  // namespace orvim::py::edge_mod
