// Inline-text handlers: each registered callable gets a subscriber channel
// of its own in the edge core and an operating-system thread, the drainer,
// that takes the interpreter once per message and calls it as
// callback(sender_key_id, text). The edge's inbound dispatch only queues, so
// it never waits for the interpreter; a slow callable delays only its own
// subscriber.
//
// A callable that raises is reported (WARN "inline-text callback raised;
// continuing") and called again for the next message: one bad message never
// ends a subscription or the runtime. A raising callback has handled its
// message as far as the receipt goes: the sender is not asked to repeat it.
#include <pthread.h>

#include <system_error>

#include "base/log.hpp"
#include "edge/core/edge.hpp"
#include "python/orvim_edge/edge_methods_a.hpp"

namespace orvim::py::edge_mod {
namespace {

constexpr std::string_view kTarget = "orvim_edge::python";

// Once the interpreter has begun to exit, a thread that asks for it is ended
// on the spot; the drainer then stops taking it at all: what is still
// queued is dropped and the callable is left to the exit (a leak at exit
// rather than a release racing the finaliser).
void run_inline_text_drainer(edge::InlineTextReceiver rx, PyObject* callback /* owned */) {
  while (auto m = rx.recv()) {
    if (!may_touch_objects()) return;
    with_gil([&] {
      Ref sender = Ref::steal(PyUnicode_FromStringAndSize(m->sender_key_id.data(),
                                                          static_cast<Py_ssize_t>(m->sender_key_id.size())));
      Ref text = Ref::steal(PyUnicode_FromStringAndSize(m->text.data(), static_cast<Py_ssize_t>(m->text.size())));
      Ref result;
      if (sender && text) result = Ref::steal(PyObject_CallFunctionObjArgs(callback, sender.get(), text.get(), nullptr));
      if (!result) {
        const std::string error = take_exception_text();
        ORVIM_LOG(Warn, kTarget, "inline-text callback raised; continuing", log::field("sender_key_id", m->sender_key_id),
                  log::field("error", error));
      }
    });
    // A durable message's receipt waits for every callback it was queued
    // for to return (or raise): a receipt means the handlers have run.
    if (m->ticket) m->ticket->done();
  }
  if (!may_touch_objects()) return;
  with_gil([&] {
    if (may_touch_objects()) Py_DECREF(callback);
  });
}

constexpr Param kRegisterParams[] = {{"callback", true}};
PyObject* register_inline_text_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("Edge.register_inline_text_handler()", kRegisterParams, args, nargs, kw);
    PyObject* callback = a[0];
    if (PyCallable_Check(callback) == 0) throw_py({ExcClass::ValueError, "callback must be callable"});
    const auto& edge = edge_ptr(self);
    auto [id, rx] = edge->register_inline_text_subscriber();
    Py_INCREF(callback);
    std::thread drainer;
    try {
      drainer = std::thread(run_inline_text_drainer, std::move(rx), callback);
    } catch (const std::system_error& e) {
      Py_DECREF(callback);
      throw_py({ExcClass::RuntimeError, std::string("spawn inline-text drainer thread: ") + e.what()});
    }
    // The kernel keeps 15 characters of a thread name.
    const std::string name = "orvim-edge-inline-text-drainer-" + std::to_string(id);
    pthread_setname_np(drainer.native_handle(), name.substr(0, 15).c_str());
    return new_subscription_handle(std::weak_ptr<edge::Edge>(edge), id, std::move(drainer));
  });
}

PyObject* inline_text_subscriber_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    bind_fast("Edge.inline_text_subscriber_count()", {}, args, nargs, kw);
    return new_int(edge_of(self).inline_text_subscriber_count()).release();
  });
}

}  // namespace

void add_edge_handler_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("register_inline_text_handler", register_inline_text_handler,
                       "register_inline_text_handler($self, callback)\n--\n\nCall callback(sender_key_id, text) on a "
                       "thread of its own for every verified inbound inline text; returns a SubscriptionHandle.\n\n"
                       "Keep the handle for as long as the handler should run: the handler is unregistered when "
                       "the handle is collected (or its unsubscribe() is called), and from then on senders' "
                       "messages find no handler.\n\n"
                       "    handle = edge.register_inline_text_handler(on_text)   # keep it, e.g. on self\n"
                       "    ...\n"
                       "    handle.unsubscribe()   # or drop the last reference"));
  t.push_back(fast_def("inline_text_subscriber_count", inline_text_subscriber_count,
                       "inline_text_subscriber_count($self)\n--\n\nThe number of registered inline-text "
                       "subscribers."));
}

}  // namespace orvim::py::edge_mod
