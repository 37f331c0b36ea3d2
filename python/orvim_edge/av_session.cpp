// `AvSession`: the Python handle on one stream's group (the edge core's
// AvSession). Group operations are local computations, so every method
// keeps the interpreter; holding it also keeps two calls on one session
// from interleaving.
#include "edge/av/session_epoch.hpp"

#include <optional>

#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {
namespace {

using edge::av::AvSession;
using edge::av::AvSessionError;
using edge::av::AvSessionErrorKind;

// No type check here: CPython's method descriptors verify `self` before calling an instance
// method. The two static methods, create() and process_welcome(), never come through this.
AvSession& session_of(PyObject* self) { return payload_of<AvSession>(self); }

// Declared early because wrap() needs the type, while the definition needs every method above it
// for its table.
PyObject* session_type();

// Two kinds become RuntimeError; the default turns all the rest, including any kind added later,
// into ValueError. It never returns, so callers may dereference their result right after `if (!r)
// raise_core(...)`.
[[noreturn]] void raise_core(const AvSessionError& e) {
  switch (e.kind) {
    case AvSessionErrorKind::WelcomeRejected:
    case AvSessionErrorKind::Mls: throw_py({ExcClass::RuntimeError, e.text()});
    default: throw_py({ExcClass::ValueError, e.text()});
  }
}

Ref dek_bytes(const edge::av::EpochDek& dek) { return new_bytes(dek.bytes()); }

// A member tuple (key_id, x25519_pub, mlkem768_pub), read in two steps like
// every argument: the element types first (a TypeError naming `param`), the
// values' checks later, with `prefix` naming the member.
struct RawMember {
  std::string key_id;
  std::string x25519_pub;
  // Empty when Python passed None. read_member() lets that through, and to_member() refuses it
  // with a ValueError naming the peer.
  std::optional<std::string> mlkem768_pub;
};

// The shape must be exact: a list, or a tuple of two or four items, is refused. The size is asked
// only once the object is known to be a tuple, since PyTuple_Size sets an error of its own on
// anything else.
RawMember read_member(PyObject* o, const char* param) {
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 3) {
    throw_argument_error(PyExc_TypeError, param,
                         "expected a (key_id, x25519_pub, mlkem768_pub) tuple, got '" + type_name(o) + "'");
  }
  RawMember m;
  // PyTuple_GetItem gives borrowed references, so nothing here is wrapped in a Ref; the caller
  // must keep the tuple alive until the values are copied out.
  m.key_id = to_text(PyTuple_GetItem(o, 0), param);
  m.x25519_pub = to_bytes(PyTuple_GetItem(o, 1), param);
  if (PyObject* kem = PyTuple_GetItem(o, 2); kem != Py_None) m.mlkem768_pub = to_bytes(kem, param);
  return m;
}

// The second step of reading a member. The X25519 length is checked before the missing ML-KEM key,
// so a member wrong in both ways is reported for its length.
edge::av::Member to_member(const RawMember& raw, const std::string& prefix) {
  check_len(raw.x25519_pub, 32, (prefix + ".x25519_pub").c_str());
  if (!raw.mlkem768_pub) {
    throw_py({ExcClass::ValueError, prefix + ": ML-KEM-768 pubkey required by ciphersuite 0x004D (HNDL discipline) "
                                             "— peer " + raw.key_id});
  }
  edge::av::Member m;
  m.key_id = raw.key_id;
  m.kex_pubkeys.x25519_pub.assign(raw.x25519_pub.begin(), raw.x25519_pub.end());
  m.kex_pubkeys.mlkem768_pub = Bytes(raw.mlkem768_pub->begin(), raw.mlkem768_pub->end());
  return m;
}

// The session moves to the heap and the Python object owns it from then on; free_boxed, in the
// type's dealloc slot, ends it.
PyObject* wrap(AvSession s) { return new_boxed(session_type(), std::make_unique<AvSession>(std::move(s))); }

constexpr Param kCreateParams[] = {{"stream_id", true}, {"own_key_id", true}, {"initial_members", true}};
// Every argument's type is read before any value is checked. With a stream_id of 31 bytes and a
// member that is not a tuple, the caller sees the TypeError about the member, not the complaint
// about the length.
PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("AvSession.create()", kCreateParams, args, nargs, kw);
    const std::string stream = to_bytes(a[0], "stream_id");
    const std::string own = to_text(a[1], "own_key_id");
    PyObject* list = a[2];
    // A str passes PySequence_Check, so without this test it would be walked character by
    // character and blamed on its first character.
    if (PyUnicode_Check(list))
      throw_argument_error(PyExc_TypeError, "initial_members", "Can't extract `str` to `Vec`");
    if (!PySequence_Check(list)) {
      throw_argument_error(PyExc_TypeError, "initial_members",
                           "'" + type_name(list) + "' object cannot be converted to 'Sequence'");
    }
    const Py_ssize_t n = PySequence_Size(list);
    // A length of -1 means the sequence's own `__len__` failed and its exception is already set;
    // that exception is passed on as it is.
    if (n < 0) throw PyErrSet{};
    std::vector<RawMember> raw;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Unlike PyTuple_GetItem, this returns a new reference, which the Ref must drop. RawMember
      // holds its own strings, so the item may go at the end of each round.
      Ref item = Ref::steal(check(PySequence_GetItem(list, i)));
      raw.push_back(read_member(item.get(), "initial_members"));
    }
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    std::vector<edge::av::Member> members;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The index goes into the error text: a short key in the second member is reported as
      // `initial_members[1].x25519_pub`.
      members.push_back(to_member(raw[i], "initial_members[" + std::to_string(i) + "]"));
    }
    auto r = AvSession::create(sid, own, members);
    if (!r) raise_core(r.error());
    Ref dek = dek_bytes(r->second);
    Ref obj = Ref::steal(wrap(std::move(r->first)));
    // PyTuple_Pack takes references of its own, so both Refs still release theirs on the way out.
    return check(PyTuple_Pack(2, obj.get(), dek.get()));
  });
}

constexpr Param kWelcomeParams[] = {{"welcome_bytes", true},
                                    {"own_x25519_priv", true},
                                    {"own_mlkem768_priv", true},
                                    {"own_mlkem768_pub", true}};
// Every path through here throws. The arguments are still checked in the usual order, types first
// and then values, so a malformed call gets its own error and only a well-formed one reaches the
// final RuntimeError.
PyObject* process_welcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("AvSession.process_welcome()", kWelcomeParams, args, nargs, kw);
    (void)to_bytes(a[0], "welcome_bytes");
    const std::string x = to_bytes(a[1], "own_x25519_priv");
    // Converted only for the TypeError a wrong type raises. An absent private key is tolerated
    // here, whereas an absent public key is refused below.
    if (a.present(2)) (void)to_bytes(a[2], "own_mlkem768_priv");
    const bool has_pub = a.present(3);
    if (has_pub) (void)to_bytes(a[3], "own_mlkem768_pub");
    check_len(x, 32, "own_x25519_priv");
    if (!has_pub) {
      throw_py({ExcClass::ValueError, "peer joiner lacks ML-KEM-768 — required by ciphersuite 0x004D (HNDL discipline)"});
    }
    throw_py({ExcClass::RuntimeError,
              "process_welcome: joining through raw key-exchange bytes is not available — the joiner's KeyPackage "
              "material cannot be rebuilt from them; the joiner must mint it on its own node before being added"});
  });
}

PyObject* epoch(PyObject* self, PyObject*) {
  // The interpreter owns what a method returns, so release() gives the reference up; otherwise the
  // Ref would drop it on return. The getters below do the same.
  return guard_call([&]() -> PyObject* { return new_int(session_of(self).epoch()).release(); });
}
PyObject* stream_id(PyObject* self, PyObject*) {
  return guard_call([&]() -> PyObject* { return new_bytes(session_of(self).stream_id()).release(); });
}
PyObject* roster_size(PyObject* self, PyObject*) {
  return guard_call([&]() -> PyObject* { return new_int(session_of(self).roster_size()).release(); });
}

constexpr Param kJoinParams[] = {{"new_member", true}};
PyObject* advance_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("AvSession.advance_epoch_join()", kJoinParams, args, nargs, kw);
    auto member = to_member(read_member(a[0], "new_member"), "new_member");
    auto r = session_of(self).advance_epoch(edge::av::Join{std::move(member)});
    if (!r) raise_core(r.error());
    // Checked before front() is used below, which is undefined on an empty list.
    if (r->welcomes.size() != 1) {
      throw_py({ExcClass::RuntimeError, "advance_epoch(Join) returned " + std::to_string(r->welcomes.size()) +
                                            " Welcomes — internal invariant violated (want 1)"});
    }
    Ref e = new_int(r->epoch);
    Ref commit = new_bytes(std::span<const std::uint8_t>(r->commit));
    Ref welcome = new_bytes(std::span<const std::uint8_t>(r->welcomes.front()));
    Ref dek = dek_bytes(r->dek);
    return check(PyTuple_Pack(4, e.get(), commit.get(), welcome.get(), dek.get()));
  });
}

constexpr Param kLeaveParams[] = {{"member_key_id", true}};
PyObject* advance_leave(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("AvSession.advance_epoch_leave()", kLeaveParams, args, nargs, kw);
    // The id is converted before advance_epoch() is entered, so a TypeError leaves the group
    // untouched. A leave has no welcome to hand on, hence three items in the result where a join
    // gives four.
    auto r = session_of(self).advance_epoch(edge::av::Leave{to_text(a[0], "member_key_id")});
    if (!r) raise_core(r.error());
    Ref e = new_int(r->epoch);
    Ref commit = new_bytes(std::span<const std::uint8_t>(r->commit));
    Ref dek = dek_bytes(r->dek);
    return check(PyTuple_Pack(3, e.get(), commit.get(), dek.get()));
  });
}

constexpr Param kCommitParams[] = {{"commit_bytes", true}};
PyObject* process_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("AvSession.process_commit()", kCommitParams, args, nargs, kw);
    // Kept in a named local because the span passed below only points into it and must stay valid
    // for the whole call.
    const std::string commit = to_bytes(a[0], "commit_bytes");
    auto r = session_of(self).process_commit(span_of(commit));
    if (!r) raise_core(r.error());
    return dek_bytes(*r).release();
  });
}

// Built on the first call and kept for the life of the process. If PyType_FromSpec fails, null is
// returned with the Python error set, and since the static stays null the next call tries again.
PyObject* session_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  // Must be static: the type's method descriptors keep pointing at these entries after the type is
  // built.
  static PyMethodDef methods[] = {
      fast_def("create", create,
               "create(stream_id, own_key_id, initial_members)\n--\n\nCreate the group of a stream; returns "
               "(session, initial epoch DEK).",
               METH_STATIC),
      {"epoch", epoch, METH_NOARGS, "epoch($self)\n--\n\nThe current epoch."},
      {"stream_id", stream_id, METH_NOARGS, "stream_id($self)\n--\n\nThe 32-byte stream id."},
      {"roster_size", roster_size, METH_NOARGS, "roster_size($self)\n--\n\nMembers of the group, this one included."},
      fast_def("advance_epoch_join", advance_join,
               "advance_epoch_join($self, new_member)\n--\n\nAdd a member; returns (epoch, commit, welcome, DEK)."),
      fast_def("advance_epoch_leave", advance_leave,
               "advance_epoch_leave($self, member_key_id)\n--\n\nRemove a member; returns (epoch, commit, DEK)."),
      fast_def("process_commit", process_commit,
               "process_commit($self, commit_bytes)\n--\n\nApply another member's commit; returns the new DEK."),
      fast_def("process_welcome", process_welcome,
               "process_welcome(welcome_bytes, own_x25519_priv, own_mlkem768_priv, own_mlkem768_pub)\n--\n\n"
               "Always refused: a joiner's KeyPackage material cannot be rebuilt from raw key bytes.",
               METH_STATIC),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<AvSession>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("A group-keyed real-time audio/video session with epoch keys.")},
      {0, nullptr},
  };
  // Instantiation from Python is disallowed, so `AvSession()` raises TypeError and objects come
  // from wrap(), which always supplies a session.
  static PyType_Spec spec = {"orvim_edge.AvSession", static_cast<int>(sizeof(Boxed<AvSession>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace

// Gives the rest of the module access to the type, as session_type() has internal linkage. No
// reference is added for the caller.
PyObject* av_session_type() { return session_type(); }

}  // namespace orvim::py::edge_mod
