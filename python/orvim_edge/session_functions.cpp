// The federation session key agreement: `federation_session_initiate`
// encapsulates to a peer's public keys (hybrid X25519 + ML-KEM-768, or
// X25519 alone) and returns the handshake message to send with the session
// key; `federation_session_respond` recomputes the key from the message.
// Neither side is authenticated by the handshake itself: callers bind it to
// a directory-verified identity before trusting the key.
#include "base/json.hpp"
#include "edge/core/handshake.hpp"
#include "orvim-crypto/kex.hpp"
#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {
namespace {

// What the caller accepts, as opposed to the suite that runs: Hybrid falls back to X25519 alone
// when the peer has no ML-KEM key, HybridRequired refuses that fallback, and Classical leaves a
// supplied ML-KEM key unused.
enum class Requested : std::uint8_t { Hybrid, HybridRequired, Classical };

[[noreturn]] void initiate_error(std::string_view text) {
  throw_py({ExcClass::RuntimeError, "initiate: " + std::string(text)});
}

constexpr Param kInitiateParams[] = {{"peer_x25519_pub", true}, {"peer_mlkem768_pub", true}, {"algorithm", true}};
// All arguments are converted and checked before any key agreement starts. A bad length or
// algorithm name raises ValueError; a refused combination or a failing primitive raises
// RuntimeError through initiate_error.
PyObject* initiate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("federation_session_initiate()", kInitiateParams, args, nargs, kw);
    const std::string peer_x = to_bytes(a[0], "peer_x25519_pub");
    std::optional<std::string> peer_kem;
    // Without this argument peer_kem stays empty, which is what later tells a peer limited to
    // X25519 from a hybrid one.
    if (a.present(1)) peer_kem = to_bytes(a[1], "peer_mlkem768_pub");
    const std::string algorithm = to_text(a[2], "algorithm");
    check_len(peer_x, 32, "peer_x25519_pub");
    Requested req{};
    if (algorithm == "hybrid") {
      req = Requested::Hybrid;
    } else if (algorithm == "hybrid-required") {
      req = Requested::HybridRequired;
    } else if (algorithm == "classical") {
      req = Requested::Classical;
    } else {
      throw_py({ExcClass::ValueError,
                "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got " + debug_quoted(algorithm)});
    }
    // An X25519 key of nothing but zero bytes beside an ML-KEM key is taken as a peer offering
    // ML-KEM alone. The test does not look at req, so "classical" is refused here as well.
    if (peer_kem && peer_x.find_first_not_of('\0') == std::string::npos) {
      initiate_error("ML-KEM-only mode rejected — both peers MUST support X25519");
    }
    // Has to come before the suite is chosen: the branch below would otherwise send a
    // HybridRequired request without an ML-KEM key down the classical path.
    if (req == Requested::HybridRequired && !peer_kem) {
      initiate_error("HybridRequired mode rejects classical-fallback peer (HNDL discipline)");
    }
    std::string json;
    SecretBytes key;
    std::string_view suite;
    // For example, "hybrid" with no ML-KEM key runs the classical exchange, and so does
    // "classical" with one; "hybrid" or "hybrid-required" with the key takes the other branch.
    if (req == Requested::Classical || !peer_kem) {
      auto r = crypto::initiate_classical_kex(span_of(peer_x));
      if (!r) initiate_error("KEX primitive failed: " + r.error().message());
      json = edge::handshake_to_json(r->message);
      // Moved out because r ends with this block, while the Python objects are built after it.
      key = std::move(r->session_key);
      // Names the exchange that really ran, so a caller who asked for "hybrid" can see from the
      // third tuple item that it fell back.
      suite = crypto::kClassicalKexAlgorithm;
    } else {
      auto r = crypto::initiate_hybrid_kex(span_of(peer_x), span_of(*peer_kem));
      if (!r) initiate_error("KEX primitive failed: " + r.error().message());
      json = edge::handshake_to_json(r->message);
      key = std::move(r->session_key);
      suite = crypto::kHybridKexAlgorithm;
    }
    Ref j = new_bytes(json);
    Ref k = new_bytes(key.view());
    Ref s = new_text(suite);
    // PyTuple_Pack takes its own references to the items, so the three Refs still drop theirs on
    // return, also when packing fails and check raises.
    return check(PyTuple_Pack(3, j.get(), k.get(), s.get()));
  });
}

[[noreturn]] void respond_error(std::string_view text) {
  throw_py({ExcClass::RuntimeError, "respond: " + std::string(text)});
}

constexpr Param kRespondParams[] = {
    {"own_x25519_priv", true}, {"own_mlkem768_priv", true}, {"own_mlkem768_pub", true}, {"handshake_msg_json", true}};
// The message, not the caller, selects the suite: its "algorithm" field decides which decoder and
// which primitive run. Input that cannot be decoded raises ValueError; a missing ML-KEM key or a
// failing primitive raises RuntimeError.
PyObject* respond(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("federation_session_respond()", kRespondParams, args, nargs, kw);
    const SecretBytes own_x(span_of(to_bytes(a[0], "own_x25519_priv")));
    std::optional<SecretBytes> kem_priv;
    std::optional<std::string> kem_pub;
    if (a.present(1)) kem_priv.emplace(span_of(to_bytes(a[1], "own_mlkem768_priv")));
    if (a.present(2)) kem_pub = to_bytes(a[2], "own_mlkem768_pub");
    const std::string text = to_bytes(a[3], "handshake_msg_json");
    if (own_x.size() != 32) {
      throw_py({ExcClass::ValueError, "own_x25519_priv: expected 32 bytes, got " + std::to_string(own_x.size())});
    }
    // This first parse serves only to read the algorithm name; the decoder of the chosen suite
    // then reads the same text again in full.
    auto parsed = json::parse(text);
    if (!parsed) throw_py({ExcClass::ValueError, "handshake decode: " + parsed.error().text()});
    // JSON that is not an object, such as a list, gives a null pointer here and so the same error
    // as an object without the field.
    const json::Value* alg = parsed->is_object() ? parsed->find("algorithm") : nullptr;
    if (alg == nullptr || !alg->is_string()) {
      throw_py({ExcClass::ValueError, "handshake missing `algorithm` field"});
    }
    // Starts as an error only because a Result needs some state; each branch below either assigns
    // it or throws.
    Result<SecretBytes, crypto::HybridKexError> key = unexpected(crypto::HybridKexError{});
    if (alg->as_string() == crypto::kClassicalKexAlgorithm) {
      auto msg = crypto::classical_handshake_from_json(text);
      if (!msg) throw_py({ExcClass::ValueError, "classical decode: " + msg.error().text()});
      key = crypto::respond_classical_kex(own_x.view(), *msg);
    } else if (alg->as_string() == crypto::kHybridKexAlgorithm) {
      auto msg = crypto::hybrid_handshake_from_json(text);
      if (!msg) throw_py({ExcClass::ValueError, "hybrid decode: " + msg.error().text()});
      // Both ML-KEM halves are needed, so a missing public key raises this error too. Coming after
      // the decode, it lets a malformed message be reported as ValueError first. The classical
      // branch ignores these two arguments.
      if (!kem_priv || !kem_pub) respond_error("hybrid responder missing ML-KEM-768 private key");
      key = crypto::respond_hybrid_kex(own_x.view(), kem_priv->view(), span_of(*kem_pub), *msg);
    } else {
      throw_py({ExcClass::ValueError, "unknown algorithm: " + debug_quoted(alg->as_string())});
    }
    if (!key) respond_error("KEX primitive failed: " + key.error().message());
    return new_bytes(key->view()).release();
  });
}

}  // namespace

void add_session_functions(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("federation_session_initiate", initiate,
                       "federation_session_initiate(peer_x25519_pub, peer_mlkem768_pub, algorithm)\n--\n\n"
                       "Initiator side of the session key agreement; returns (handshake JSON bytes, 32-byte "
                       "session key, suite identifier)."));
  t.push_back(fast_def("federation_session_respond", respond,
                       "federation_session_respond(own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub, "
                       "handshake_msg_json)\n--\n\nResponder side: the 32-byte session key from the initiator's "
                       "handshake message."));
}

}  // namespace orvim::py::edge_mod
