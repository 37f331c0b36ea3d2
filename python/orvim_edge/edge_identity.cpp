// The Edge's identity methods: who the local edge is (signer key id, mesh
// transport identity and announced destination), what the federation
// directory records about a peer (key-agreement keys of an occurrence, its
// transport destinations) and the short authentication strings two operators
// compare out of band. The directory and signer lookups run on the engine's
// runtime with the interpreter released; the other methods read fields fixed
// when the edge was built.
//
// Short authentication string, in this order: the local signer's public key
// (RuntimeError "local signer public_key: {}"), the peer's Ed25519 key from
// the directory (RuntimeError "directory lookup: {}", ValueError "peer not
// found: {}"), the local key's length (ValueError "local pubkey must be 32
// bytes for SAS derivation, got {}"), then the count's range: an unknown peer
// is reported before a bad count.
#include "base/codec.hpp"
#include "base/time.hpp"
#include "edge/core/edge.hpp"
#include "edge/core/sas.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "python/orvim_edge/handles.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

PyObject* signer_key_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("Edge.signer_key_id()", {}, args, nargs, kw);
    return new_text(edge_of(self).local_key_id()).release();
  });
}

PyObject* transport_identity_pubkeys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("Edge.transport_identity_pubkeys()", {}, args, nargs, kw);
    const auto& rns = edge_of(self).reticulum_transport();
    if (!rns) return none().release();
    const auto& keys = rns->transport_public_key();  // X25519 then Ed25519
    Ref d = new_dict();
    // The transport's public key is one block of two halves, bytes 0 to 31 and 32 to 63. Swapped
    // offsets would still encode without an error, but each key would then be published under the
    // other's name.
    dict_set(d.get(), "x25519_pub_base64", new_text(base64_encode(ByteSpan(keys.data(), 32))));
    dict_set(d.get(), "ed25519_pub_base64", new_text(base64_encode(ByteSpan(keys.data() + 32, 32))));
    return d.release();
  });
}

PyObject* reticulum_dest_hash_hex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("Edge.reticulum_dest_hash_hex()", {}, args, nargs, kw);
    const auto& rns = edge_of(self).reticulum_transport();
    if (!rns) return none().release();
    const auto& h = rns->announce_destination();
    // The length is taken from the hash itself at two characters per byte, so the 32 characters
    // promised in the method's documentation correspond to a 16-byte hash.
    return new_text(hex_encode(ByteSpan(h.data(), h.size()))).release();
  });
}

// The key-agreement keys of an occurrence: none, or (X25519, ML-KEM-768
// when recorded). Errors are the persistence-kind edge error texts.
struct KexKeys {
  // Holds exactly 32 bytes in a value returned by kex_keys, which refuses a decoded key of another
  // length.
  Bytes x25519;
  std::optional<Bytes> ml_kem;
};
// Runs on the engine's runtime without the interpreter, so it touches no Python object and reports
// failures as plain text for the caller to raise. It has three outcomes: an error, a successful
// but empty optional when nothing is recorded, or the keys.
Result<std::optional<KexKeys>, std::string> kex_keys(edge::Edge& e, const std::string& occ) {
  const auto& dir = e.federation_directory();
  // An edge without a directory answers like a directory without a record, so the Python caller
  // sees None in both cases and no exception.
  if (!dir) return std::optional<KexKeys>();
  const auto fail = [](const std::string& detail) { return unexpected(edge::EdgeError::persist(detail).display()); };
  auto keys = dir->lookup_occurrence_encryption_pubkeys(occ);
  if (!keys) return fail("resolve_encryption_keys: " + keys.error().message);
  if (!*keys) return std::optional<KexKeys>();
  KexKeys out;
  auto x = base64_decode((*keys)->x25519_base64);
  if (!x) return fail("resolve_peer_kex_pubkeys(" + occ + "): x25519 base64 decode: " + x.error().message);
  // Text can be valid base64 and still carry the wrong amount of data: 44 characters with one
  // padding sign give 32 bytes, while 40 without padding give 30 and are refused here.
  if (x->size() != 32) {
    return fail("resolve_peer_kex_pubkeys(" + occ + "): x25519 wrong length (" + std::to_string(x->size()) +
                "; expected 32)");
  }
  out.x25519 = std::move(*x);
  // An empty text is a record without an ML-KEM-768 key.
  if (!(*keys)->ml_kem_768_base64.empty()) {
    auto m = base64_decode((*keys)->ml_kem_768_base64);
    // A recorded ML-KEM-768 key that does not decode fails the whole lookup. Returning the X25519
    // key alone would make a damaged record look like one that never had the second key.
    if (!m) return fail("resolve_peer_kex_pubkeys(" + occ + "): ml-kem-768 base64 decode: " + m.error().message);
    out.ml_kem = std::move(*m);
  }
  return std::optional<KexKeys>(std::move(out));
}

constexpr Param kOccParams[] = {{"occurrence_key_id", true}};
// The argument is turned into a C++ string before the interpreter is released, and the result into
// Python objects only after it is held again. Between the two, kex_keys works on C++ values alone.
PyObject* resolve_peer_kex_pubkeys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.resolve_peer_kex_pubkeys()", kOccParams, args, nargs, kw);
    std::string occ = to_text(a[0], "occurrence_key_id");
    // The closure below takes its own copy of this shared pointer, so the edge core outlives the
    // lookup even if another Python thread drops the Edge object while the interpreter is
    // released.
    const std::shared_ptr<edge::Edge> e = edge_ptr(self);
    const SharedSpawner spawner = spawner_of(self);
    auto r = without_gil([&] {
      return run_async<Result<std::optional<KexKeys>, std::string>>(*spawner,
                                                                     [e, occ = std::move(occ)] { return kex_keys(*e, occ); });
    });
    if (!r) throw_py({ExcClass::RuntimeError, "resolve_peer_kex_pubkeys: " + r.error()});
    // The outer test above was for a failed lookup; this one is for a lookup that succeeded and
    // found no keys.
    if (!*r) return none().release();
    Ref d = new_dict();
    dict_set(d.get(), "x25519_pub_base64", new_text(base64_encode((*r)->x25519)));
    // Without an ML-KEM-768 key the entry is left out rather than set to None, so callers have to
    // test for its presence.
    if ((*r)->ml_kem) dict_set(d.get(), "ml_kem_768_pub_base64", new_text(base64_encode(*(*r)->ml_kem)));
    return d.release();
  });
}

// Follows the same path as resolve_peer_kex_pubkeys, but an edge without a directory gives an
// empty list here, not None.
PyObject* list_transport_destinations_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.list_transport_destinations_for()", kOccParams, args, nargs, kw);
    std::string occ = to_text(a[0], "occurrence_key_id");
    const std::shared_ptr<edge::Edge> e = edge_ptr(self);
    const SharedSpawner spawner = spawner_of(self);
    using Rows = std::vector<persist::federation::TransportDestination>;
    auto r = without_gil([&] {
      // The return type is spelled out because the branches return different types (an empty
      // vector, an error, the moved rows), from which a lambda cannot deduce a single one.
      return run_async<Result<Rows, std::string>>(*spawner, [e, occ = std::move(occ)]() -> Result<Rows, std::string> {
        const auto& dir = e->federation_directory();
        if (!dir) return Rows{};
        auto rows = dir->list_transport_destinations_for(occ);
        if (!rows) return unexpected(edge::EdgeError::persist("list_transport_destinations_for: " + rows.error().message).display());
        return std::move(*rows);
      });
    });
    if (!r) throw_py({ExcClass::RuntimeError, "list_transport_destinations_for: " + r.error()});
    const auto when = [](UtcTime t) { return new_text(format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero)); };
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const auto& row : *r) {
      Ref d = new_dict();
      dict_set(d.get(), "occurrence_key_id", new_text(row.occurrence_key_id));
      dict_set(d.get(), "transport_kind", new_text(row.transport_kind));
      dict_set(d.get(), "destination", new_text(row.destination));
      dict_set(d.get(), "asserted_at", when(row.asserted_at));
      // The entry is present in each dict, with None for a destination that has no recorded
      // sighting, unlike the optional key of resolve_peer_kex_pubkeys.
      dict_set(d.get(), "last_seen_at", row.last_seen_at ? when(*row.last_seen_at) : none());
      // PyList_Append takes its own reference, so `d` still releases its one at the end of each
      // turn. On failure Python's error is already set, and the exception only unwinds to the
      // guard.
      if (PyList_Append(list.get(), d.get()) != 0) throw PyErrSet{};
    }
    return list.release();
  });
}

// The local signer's public key and the peer's Ed25519 key.
using SasKeys = std::pair<Bytes, edge::sas::Key32>;
// Gathers both keys for peer_sas and peer_sas_digits in one job on the runtime. Failures inside
// the job come back as a PyErrValue, plain data naming the exception class, because a Python
// exception can be raised only once the interpreter is held again.
SasKeys sas_keys(PyObject* self, std::string peer) {
  const std::shared_ptr<edge::Edge> e = edge_ptr(self);
  const SharedSpawner spawner = spawner_of(self);
  auto r = without_gil([&] {
    return run_async<Result<SasKeys, PyErrValue>>(*spawner, [e, peer = std::move(peer)]() -> Result<SasKeys, PyErrValue> {
      auto local = e->local_signer()->signer->public_key();
      if (!local) return unexpected(PyErrValue{ExcClass::RuntimeError, "local signer public_key: " + local.error().message()});
      auto found = e->key_source()->lookup_public_key(peer);
      if (!found) return unexpected(PyErrValue{ExcClass::RuntimeError, "directory lookup: " + found.error().display()});
      // A lookup that worked but found nobody is the caller's mistake, hence ValueError; a lookup
      // that could not be carried out is the RuntimeError above.
      if (!*found) return unexpected(PyErrValue{ExcClass::ValueError, "peer not found: " + peer});
      return SasKeys{std::move(*local), **found};
    });
  });
  if (!r) throw_py(r.error());
  // The signer returns a byte string of any length, whereas the peer's key already has a fixed
  // size. This check is what allows the callers to pass the first key to key32.
  if (r->first.size() != 32) {
    throw_py({ExcClass::ValueError,
              "local pubkey must be 32 bytes for SAS derivation, got " + std::to_string(r->first.size())});
  }
  return std::move(*r);
}

// Requires at most 32 bytes: the copy is bounded by the input, not by the array, and a shorter
// input would leave zeros at the end. Its callers pass only the local key whose length sas_keys
// has checked.
edge::sas::Key32 key32(const Bytes& b) {
  edge::sas::Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

constexpr Param kSasParams[] = {{"peer_key_id", true}, {"words", false}};
PyObject* peer_sas(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.peer_sas()", kSasParams, args, nargs, kw);
    std::string peer = to_text(a[0], "peer_key_id");
    // An omitted count arrives as a null pointer and becomes 5. A value that to_u64 refuses is
    // reported here, before any key is looked up; only the range check waits until after the
    // lookup.
    const std::uint64_t words = a[1] != nullptr ? to_u64(a[1], "words") : 5;
    const SasKeys keys = sas_keys(self, std::move(peer));
    // The range is tested on the 64-bit value, before the cast to 32 bits below. After the cast,
    // 4294967301 (2^32 + 5) would have become 5 and passed.
    if (words == 0 || words > 23) {
      throw_py({ExcClass::ValueError, "peer_sas words must be in 1..=23, got " + std::to_string(words)});
    }
    // Each edge passes its own key first, so the two ends call this with the keys in opposite
    // order. They can read out the same words only if the derivation does not depend on that
    // order.
    auto derived = edge::sas::peer_sas_words(key32(keys.first), keys.second, static_cast<std::uint32_t>(words));
    if (!derived) throw_py({ExcClass::RuntimeError, "peer_sas: " + derived.error().display()});
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const auto& w : *derived) {
      if (PyList_Append(list.get(), new_text(w).get()) != 0) throw PyErrSet{};
    }
    return list.release();
  });
}

constexpr Param kDigitsParams[] = {{"peer_key_id", true}, {"digits", false}};
// Returns text, not an integer, because the leading zeros count: 004217 as a number would be 4217,
// and the operators would compare strings of different lengths.
PyObject* peer_sas_digits(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.peer_sas_digits()", kDigitsParams, args, nargs, kw);
    std::string peer = to_text(a[0], "peer_key_id");
    const std::uint64_t digits = a[1] != nullptr ? to_u64(a[1], "digits") : 6;
    const SasKeys keys = sas_keys(self, std::move(peer));
    // As in peer_sas, the full 64-bit value is tested before it is narrowed, and zero is refused
    // so that an empty string is never offered for comparison.
    if (digits == 0 || digits > 19) {
      throw_py({ExcClass::ValueError, "peer_sas_digits digits must be in 1..=19, got " + std::to_string(digits)});
    }
    auto derived = edge::sas::peer_sas_digits(key32(keys.first), keys.second, static_cast<std::uint32_t>(digits));
    if (!derived) throw_py({ExcClass::RuntimeError, "peer_sas_digits: " + derived.error().display()});
    return new_text(*derived).release();
  });
}

}  // namespace

// Appends to the table and leaves earlier entries alone. The documentation strings start with a
// signature closed by a "--" line, the form from which CPython fills __text_signature__; with that
// marker broken, the signature would show up as ordinary documentation.
void add_identity_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("transport_identity_pubkeys", transport_identity_pubkeys,
                       "transport_identity_pubkeys($self)\n--\n\n{\"x25519_pub_base64\", \"ed25519_pub_base64\"} of "
                       "the mesh transport identity, or None without a mesh transport."));
  t.push_back(fast_def("reticulum_dest_hash_hex", reticulum_dest_hash_hex,
                       "reticulum_dest_hash_hex($self)\n--\n\nThe announced mesh destination hash as 32 lower-case hex "
                       "characters, or None without a mesh transport."));
  t.push_back(fast_def("signer_key_id", signer_key_id, "signer_key_id($self)\n--\n\nThe edge's signing key id."));
  t.push_back(fast_def("resolve_peer_kex_pubkeys", resolve_peer_kex_pubkeys,
                       "resolve_peer_kex_pubkeys($self, occurrence_key_id)\n--\n\nThe occurrence's key-agreement "
                       "public keys {\"x25519_pub_base64\"[, \"ml_kem_768_pub_base64\"]}, or None when none are "
                       "recorded."));
  t.push_back(fast_def("list_transport_destinations_for", list_transport_destinations_for,
                       "list_transport_destinations_for($self, occurrence_key_id)\n--\n\nThe transport destinations "
                       "registered for the occurrence, as dicts."));
}

// The defaults are applied in peer_sas (5) and peer_sas_digits (6) and only described in these
// strings, so a change to one has to be made in both places. The same holds for the upper limits
// of 23 and 19.
void add_sas_methods(std::vector<PyMethodDef>& t) {
  // The signatures write the counts' defaults as an ellipsis, like every
  // published signature of these methods; the documentation gives them.
  t.push_back(fast_def("peer_sas", peer_sas,
                       "peer_sas($self, peer_key_id, words=...)\n--\n\nThe short authentication string with the peer "
                       "as words (1 to 23, default 5); both edges derive the same words."));
  t.push_back(fast_def("peer_sas_digits", peer_sas_digits,
                       "peer_sas_digits($self, peer_key_id, digits=...)\n--\n\nThe short authentication string with "
                       "the peer as decimal digits (1 to 19, default 6), leading zeros kept."));
}

}  // namespace orvim::py::edge_mod
