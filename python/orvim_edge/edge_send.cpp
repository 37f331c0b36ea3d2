// The Edge's sending methods: ephemeral inline text, the same send answering
// with the scope the caller's context resolves to, the default-scope rule,
// and the durable send that answers with a DurableHandle.
//
// Every waiting method converts its arguments first (TypeError naming the
// argument), copies what the work reads into the work itself (the edge core,
// the texts), then waits for the work on the engine's runtime with the
// interpreter released. The speak pipeline runs inside the work: its failure
// is RuntimeError "speak_pipeline: {}" with the edge error's text.
#include <utility>

#include "base/codec.hpp"
#include "edge/core/edge.hpp"
#include "python/orvim_edge/conversions.hpp"
#include "python/orvim_edge/edge_methods_a.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

using edge::CohortScope;
using edge::EdgeError;

// What a work hands back: its value, or the error to raise.
template <class T>
using Outcome = std::expected<T, PyErrValue>;

// The text after the speak pipeline and the digest of the inline-text body
// it makes: what every send path starts with.
struct Prepared {
  std::string text;
  std::string body_sha256;
};

Outcome<Prepared> prepare_inline_text(edge::Edge& e, std::string_view recipient, std::string text) {
  if (auto ok = e.apply_speak_pipeline(text); !ok) {
    return std::unexpected(PyErrValue{ExcClass::RuntimeError, "speak_pipeline: " + ok.error().display()});
  }
  auto env = edge::EdgeEnvelope::make_unsigned(edge::MessageType::InlineText, e.local_key_id(), std::string(recipient),
                                               edge::InlineTextBody{text});
  if (!env) return std::unexpected(PyErrValue{ExcClass::RuntimeError, "build_envelope: " + env.error().display()});
  const auto digest = env->body_sha256();
  return Prepared{std::move(text), hex_encode(digest)};
}

// The ephemeral send of a prepared text: the digest, or the error under
// `prefix`. No cohort scope is handed to the send.
Outcome<std::string> send_prepared(edge::Edge& e, const std::string& recipient, Prepared p, std::string_view prefix) {
  // The edge reports delivery as the request-response step it does not
  // take; the envelope is on its way, which is all this send promises.
  auto sent = e.send(recipient, edge::InlineTextBody{std::move(p.text)}, std::nullopt);
  if (edge::is_delivered(sent)) return std::move(p.body_sha256);
  return std::unexpected(PyErrValue{ExcClass::RuntimeError, std::string(prefix) + ": " + sent.display()});
}

template <class T>
T raise_or(Outcome<T> r) {
  if (!r) throw_py(r.error());
  return std::move(*r);
}

// The ephemeral send of both methods, waited for without the interpreter:
// the body digest, or the exception to raise.
std::string send_and_wait(PyObject* self, std::string recipient, std::string text, std::string_view prefix) {
  auto edge = edge_ptr(self);
  auto spawner = spawner_of(self);
  return raise_or(without_gil([&] {
    return run_async<Outcome<std::string>>(
        *spawner, [edge, recipient = std::move(recipient), text = std::move(text), prefix]() mutable -> Outcome<std::string> {
          auto p = prepare_inline_text(*edge, recipient, std::move(text));
          if (!p) return std::unexpected(p.error());
          return send_prepared(*edge, recipient, std::move(*p), prefix);
        });
  }));
}

constexpr Param kSendParams[] = {{"recipient_key_id", true}, {"text", true}};
PyObject* send_inline_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("Edge.send_inline_text()", kSendParams, args, nargs, kw);
    std::string recipient = to_text(a[0], "recipient_key_id");
    std::string text = to_text(a[1], "text");
    return new_text(send_and_wait(self, std::move(recipient), std::move(text), "send_inline_text"))
        .release();
  });
}

constexpr Param kScopeParams[] = {{"active_community_id", false}, {"in_family_context", false}};

CohortScope scope_from(const Args& a, std::size_t community, std::size_t family) {
  std::optional<std::string> id = a[community] != nullptr ? to_opt_text(a[community], "active_community_id") : std::nullopt;
  const bool fam = a[family] != nullptr && to_bool(a[family], "in_family_context");
  return CohortScope::default_for_audience(std::move(id), fam);
}

PyObject* resolve_default_scope(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("Edge.resolve_default_scope()", kScopeParams, args, nargs, kw);
    return scope_dict(scope_from(a, 0, 1)).release();
  });
}

constexpr Param kOutcomeParams[] = {
    {"recipient_key_id", true}, {"text", true}, {"active_community_id", false}, {"in_family_context", false}};
PyObject* send_inline_text_with_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("Edge.send_inline_text_with_outcome()", kOutcomeParams, args, nargs, kw);
    std::string recipient = to_text(a[0], "recipient_key_id");
    std::string text = to_text(a[1], "text");
    const CohortScope scope = scope_from(a, 2, 3);
    // The scope is what the caller's context resolves to, reported beside
    // the send; the send itself goes out as send_inline_text's does. Handing
    // it to the send would refuse every peer when no community or family is
    // given (the default resolves to self only).
    const std::string digest = send_and_wait(self, recipient, std::move(text), "send_inline_text_with_outcome");
    Ref out = new_dict();
    dict_set(out.get(), "scope", scope_dict(scope));
    dict_set(out.get(), "audience", new_text(recipient));
    dict_set(out.get(), "holder_count", new_int(0));
    dict_set(out.get(), "record_id_hex", none());
    dict_set(out.get(), "body_sha256", new_text(digest));
    return out.release();
  });
}

struct Queued {
  std::string queue_id;
  std::string body_sha256;
};

PyObject* send_durable_inline_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("Edge.send_durable_inline_text()", kSendParams, args, nargs, kw);
    std::string recipient = to_text(a[0], "recipient_key_id");
    std::string text = to_text(a[1], "text");
    auto edge = edge_ptr(self);
    auto spawner = spawner_of(self);
    auto queue = edge->outbound_queue();
    auto r = without_gil([&] {
      return run_async<Outcome<Queued>>(
          *spawner, [edge, recipient = std::move(recipient), text = std::move(text)]() mutable -> Outcome<Queued> {
            auto p = prepare_inline_text(*edge, recipient, text);
            if (!p) return std::unexpected(p.error());
            // The queued envelope gets its own run of the pipeline over the
            // caller's text, as every send does.
            const auto fail = [](const EdgeError& e) {
              return std::unexpected(PyErrValue{ExcClass::RuntimeError, "send_durable_inline_text: " + e.display()});
            };
            if (auto ok = edge->apply_speak_pipeline(text); !ok) return fail(ok.error());
            // The handle reports the digest of the body as stored (it holds
            // the entry's durable id beside the text).
            auto entry = edge->send_durable_entry(recipient, std::move(text));
            if (!entry) return fail(entry.error());
            return Queued{std::move(entry->queue_id), hex_encode(entry->body_sha256)};
          });
    });
    Queued q = raise_or(std::move(r));
    return new_durable_handle(std::move(q.queue_id), std::move(q.body_sha256), spawner, queue);
  });
}

}  // namespace

void add_edge_send_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("send_inline_text", send_inline_text,
                       "send_inline_text($self, recipient_key_id, text)\n--\n\nSend inline text now (no queue, no "
                       "acknowledgement awaited); returns the SHA-256 of the envelope body in hex."));
  t.push_back(fast_def("send_durable_inline_text", send_durable_inline_text,
                       "send_durable_inline_text($self, recipient_key_id, text)\n--\n\nQueue inline text durably (20 "
                       "attempts, 24 h, acknowledgement within 60 s); returns a DurableHandle."));
  t.push_back(fast_def("resolve_default_scope", resolve_default_scope,
                       "resolve_default_scope($self, active_community_id=None, in_family_context=False)\n--\n\nThe "
                       "default cohort scope for an audience, as a dict."));
  t.push_back(fast_def("send_inline_text_with_outcome", send_inline_text_with_outcome,
                       "send_inline_text_with_outcome($self, recipient_key_id, text, active_community_id=None, "
                       "in_family_context=False)\n--\n\nSend inline text as send_inline_text does; returns the outcome "
                       "dict, which reports the default scope for the audience."));
}

}  // namespace orvim::py::edge_mod
