// `VerifiedFeedSubscription` and `NetworkEventSubscription`: asynchronous
// iterators over one broadcast receiver of the edge (the verified-envelope
// feed, or one channel of the event bus).
//
// `__anext__` takes the running asyncio loop (none running: asyncio's own
// RuntimeError, nothing queued), makes a future on it, queues the request
// and returns the future at once. One waiter thread per subscription serves
// the requests in order, so concurrent `__anext__` calls on one object get
// different items in channel order. For each request it waits for the next
// item without the interpreter, then takes the interpreter only to build
// the dict and hand the outcome to the loop (`call_soon_threadsafe`):
//   an item                      -> the future's result, the item's dict
//   the receiver lagged by n     -> RuntimeError "... lagged by {n} events"
//                                   (the receiver stays at the oldest held item)
//   the channel closed, drained  -> StopAsyncIteration (the `async for` ends)
// A request whose future the caller has cancelled (asyncio.wait_for at its
// timeout) takes nothing: what came for it goes to the next request, so a
// timed-out wait loses no event. The waiter skips a request already cancelled
// when its outcome arrives, and an outcome that reaches the loop after its
// future was cancelled is handed back and given to the next request first.
// To keep channel order the waiter takes nothing newer while a hand-over is
// still queued on a loop; a loop that does not run its queue within
// kInFlightWait is not waited for again. A request whose loop has closed
// is skipped the same way.
//
// Why a thread of its own rather than a task of the engine's runtime: a wait
// for the next event has no bound, and the runtime has only a few workers,
// which such waits would take away from every other operation.
//
// Dropping the object stops the waiter (it looks at its stop flag every
// 100 ms), joins it with the interpreter released, cancels the futures still
// queued and drops the receiver, which unsubscribes it. The object can also
// be dropped on the waiter thread itself: releasing a request's loop and
// future, or a collection the waiter's allocations start, may free the last
// reference to it. That thread cannot join itself, so it is detached, and
// the state it still reads is shared between the object and the waiter and
// ends with the last of the two.
#include "python/orvim_edge/handles.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/time.hpp"

namespace orvim::py::edge_mod {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kInFlightWait = std::chrono::seconds(1);

struct Request {
  Ref loop;
  Ref future;
};

// An outcome built for a request that was cancelled before it could take it.
struct Outcome {
  Ref value;
  bool is_exc = false;
};

// What the object, its waiter thread and the completions queued on the
// callers' loops share (the part that does not depend on the item type).
struct FeedShared {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; both hold interpreter references, so they are emptied
  // with the interpreter held before the state can end on the waiter thread.
  std::deque<Request> requests;
  std::deque<Outcome> handed_back;  // oldest first, served before the channel
  // Hand-overs queued on a loop and not yet run there, by ticket.
  std::set<std::uint64_t> in_flight;
  std::uint64_t last_ticket = 0;
  bool started = false;  // guarded by mu
  std::atomic<bool> stopping{false};
};

// What the object and its waiter thread share.
template <class Item>
struct FeedState : FeedShared {
  using Receiver = typename edge::Broadcast<Item>::Receiver;

  explicit FeedState(Receiver r) : receiver(std::move(r)) {}

  std::optional<Receiver> receiver;  // the waiter's alone once started
};

template <class Item>
struct Feed {
  explicit Feed(typename FeedState<Item>::Receiver r)
      : state(std::make_shared<FeedState<Item>>(std::move(r))) {}

  std::shared_ptr<FeedState<Item>> state;
  std::thread waiter;
};

struct FeedTexts {
  const char* closed;
  const char* lagged;  // with one {} for the count
};
constexpr FeedTexts kVerifiedTexts{"feed subscription closed", "feed subscription lagged by {} events"};
constexpr FeedTexts kEventTexts{"network event subscription closed", "network event subscription lagged by {} events"};

constexpr const char* kSharedCapsule = "orvim_edge.feed_shared";

bool future_done(PyObject* fut) {
  Ref done = Ref::steal(check(PyObject_CallMethod(fut, "done", nullptr)));
  return PyObject_IsTrue(done.get()) != 0;
}

// One hand-over queued on a loop.
struct Ticket {
  std::shared_ptr<FeedShared> shared;
  std::uint64_t id = 0;
};

void release_ticket(PyObject* capsule) {
  delete static_cast<Ticket*>(PyCapsule_GetPointer(capsule, kSharedCapsule));
}

// Completes a future unless it is already done, in which case the outcome
// goes back to its subscription for the next request:
// (future, value, is_exception, shared-state capsule). Runs on the loop.
PyObject* complete_future(PyObject*, PyObject* args) {
  return guard_call([&]() -> PyObject* {
    PyObject* fut = PyTuple_GetItem(args, 0);
    PyObject* value = PyTuple_GetItem(args, 1);
    PyObject* is_exc = PyTuple_GetItem(args, 2);
    PyObject* capsule = PyTuple_GetItem(args, 3);
    if (fut == nullptr || value == nullptr || is_exc == nullptr || capsule == nullptr) throw PyErrSet{};
    auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(capsule, kSharedCapsule));
    if (ticket == nullptr) throw PyErrSet{};
    FeedShared& f = *ticket->shared;
    const bool done = future_done(fut);
    if (!done) {
      const char* method = PyObject_IsTrue(is_exc) != 0 ? "set_exception" : "set_result";
      Ref r = Ref::steal(check(PyObject_CallMethod(fut, method, "O", value)));
    }
    {
      std::lock_guard l(f.mu);
      f.in_flight.erase(ticket->id);
      // A subscription that is going has nobody left to give it to.
      if (done && !f.stopping.load()) f.handed_back.push_back(Outcome{Ref::borrow(value), PyObject_IsTrue(is_exc) != 0});
    }
    f.cv.notify_all();
    return none().release();
  });
}

PyObject* complete_function() {
  static PyMethodDef def = {"_complete_feed_future", reinterpret_cast<PyCFunction>(complete_future), METH_VARARGS,
                            nullptr};
  static PyObject* fn = nullptr;  // lives for the process
  if (fn == nullptr) fn = check(PyCFunction_NewEx(&def, nullptr, nullptr));
  return fn;
}

// An exception instance of `cls` with `text` (the interpreter is held).
Ref exception_of(PyObject* cls, const std::string& text) {
  return Ref::steal(check(PyObject_CallFunction(cls, "s#", text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// Hands one outcome to the request's loop. A loop that has closed takes
// nothing (nobody waits there any more): the outcome goes back for the next
// request. Interpreter held.
void deliver(const std::shared_ptr<FeedShared>& f, Request& r, const Ref& value, bool is_exc) {
  auto ticket = std::make_unique<Ticket>(Ticket{f, 0});
  {
    std::lock_guard l(f->mu);
    ticket->id = ++f->last_ticket;
    f->in_flight.insert(ticket->id);
  }
  const std::uint64_t id = ticket->id;
  Ref capsule = Ref::steal(PyCapsule_New(ticket.get(), kSharedCapsule, &release_ticket));
  PyObject* res = nullptr;
  if (capsule) {
    ticket.release();  // the capsule's now
    res = PyObject_CallMethod(r.loop.get(), "call_soon_threadsafe", "OOOOO", complete_function(), r.future.get(),
                              value.get(), is_exc ? Py_True : Py_False, capsule.get());
  }
  if (res == nullptr) {
    PyErr_Clear();
    std::lock_guard l(f->mu);
    f->in_flight.erase(id);  // never queued: nothing to wait for
    f->handed_back.push_front(Outcome{value, is_exc});
  } else {
    Py_DECREF(res);
  }
}

template <class Item>
void waiter_loop(std::shared_ptr<FeedState<Item>> f, Ref (*convert)(const Item&), FeedTexts texts) {
  const std::shared_ptr<FeedShared> shared = f;
  // What the channel gave for a request that was cancelled meanwhile: the
  // next request takes it before anything newer.
  edge::Received<Item> kept;
  for (;;) {
    Request req;
    {
      std::unique_lock l(f->mu);
      f->cv.wait(l, [&] { return f->stopping.load() || !f->requests.empty(); });
      if (f->stopping.load()) return;
      req = std::move(f->requests.front());
      f->requests.pop_front();
    }
    // Handed-back outcomes are older than anything kept, which is older than
    // what the channel still holds.
    std::optional<Outcome> back;
    edge::Received<Item> got;
    const auto in_flight_deadline = std::chrono::steady_clock::now() + kInFlightWait;
    while (!f->stopping.load()) {
      {
        std::unique_lock l(f->mu);
        if (!f->in_flight.empty() && f->handed_back.empty()) {
          // An earlier hand-over may still come back: wait for its loop.
          f->cv.wait_until(l, std::min(in_flight_deadline, std::chrono::steady_clock::now() + kStopPoll), [&] {
            return f->stopping.load() || f->in_flight.empty() || !f->handed_back.empty();
          });
          if (f->stopping.load()) break;
          if (f->handed_back.empty() && !f->in_flight.empty()) {
            if (std::chrono::steady_clock::now() < in_flight_deadline) continue;
            f->in_flight.clear();  // that loop is not running its queue: go on without it
          }
        }
        if (!f->handed_back.empty()) {
          back = std::move(f->handed_back.front());  // moved: no reference count touched
          f->handed_back.pop_front();
          break;
        }
      }
      if (kept.value || kept.lagged != 0 || kept.closed) {
        got = std::exchange(kept, edge::Received<Item>{});
        break;
      }
      got = f->receiver->recv_for(kStopPoll);
      if (got.value || got.lagged != 0 || got.closed) break;
    }
    if (f->stopping.load()) {
      // The object is going: the request goes back for the finaliser to
      // cancel, and what it would have taken with it.
      std::lock_guard l(f->mu);
      f->requests.push_front(std::move(req));
      if (back) f->handed_back.push_front(std::move(*back));
      return;
    }
    with_gil([&] {
      try {
        if (future_done(req.future.get())) {
          // Cancelled while it waited: what came for it is the next one's.
          if (back) {
            std::lock_guard l(f->mu);
            f->handed_back.push_front(std::move(*back));
          } else if (!got.closed) {
            kept = std::move(got);  // a closed channel says so again by itself
          }
        } else if (back) {
          deliver(shared, req, back->value, back->is_exc);
        } else if (got.value) {
          deliver(shared, req, convert(*got.value), false);
        } else if (got.lagged != 0) {
          deliver(shared, req, exception_of(PyExc_RuntimeError, fmt::format(fmt::runtime(texts.lagged), got.lagged)),
                  true);
        } else {
          deliver(shared, req, Ref::steal(check(PyObject_CallNoArgs(PyExc_StopAsyncIteration))), true);
        }
      } catch (const PyErrSet&) {
        // Building the outcome failed (out of memory): the future gets that error.
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref v = Ref::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        if (v) deliver(shared, req, v, true);
      }
      back.reset();      // released with the interpreter held
      req = Request{};
    });
  }
}

template <class Item, Ref (*Convert)(const Item&), const FeedTexts& Texts>
PyObject* feed_anext(PyObject* self) {
  return guard_call([&]() -> PyObject* {
    Feed<Item>& feed = payload_of<Feed<Item>>(self);
    FeedState<Item>& f = *feed.state;
    Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
    Ref loop = Ref::steal(check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr)));
    Ref fut = Ref::steal(check(PyObject_CallMethod(loop.get(), "create_future", nullptr)));
    {
      std::lock_guard l(f.mu);
      if (!f.receiver) throw_py({ExcClass::RuntimeError, Texts.closed});
      f.requests.push_back(Request{loop, fut});
      if (!f.started) {
        f.started = true;
        feed.waiter = std::thread(waiter_loop<Item>, feed.state, Convert, Texts);
      }
    }
    f.cv.notify_all();
    return fut.release();
  });
}

PyObject* feed_aiter(PyObject* self) { return Ref::borrow(self).release(); }

template <class Item>
void feed_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  Feed<Item>* feed = std::exchange(reinterpret_cast<Boxed<Feed<Item>>*>(self)->payload, nullptr);
  if (feed != nullptr) {
    FeedState<Item>* f = feed->state.get();
    {
      std::lock_guard l(f->mu);
      f->stopping.store(true);
    }
    f->cv.notify_all();
    if (feed->waiter.joinable()) {
      if (feed->waiter.get_id() == std::this_thread::get_id()) {
        // Dropped by its own waiter, which holds the interpreter and sees the
        // stop flag as soon as it gives it back.
        feed->waiter.detach();
      } else {
        without_gil([&] { feed->waiter.join(); });
      }
    }
    // A detached waiter is past its last use of the requests: it pushes one
    // back only outside the interpreter, which this thread holds. Outcomes
    // handed back have nobody left to go to.
    std::deque<Request> requests;
    std::deque<Outcome> handed_back;
    {
      std::lock_guard l(f->mu);
      requests.swap(f->requests);
      handed_back.swap(f->handed_back);
    }
    handed_back.clear();
    for (Request& r : requests) {
      PyObject* res = PyObject_CallMethod(r.loop.get(), "call_soon_threadsafe", "O",
                                          Ref::steal(PyObject_GetAttrString(r.future.get(), "cancel")).get());
      if (res == nullptr) {
        PyErr_Clear();
      } else {
        Py_DECREF(res);
      }
    }
    requests.clear();
    delete feed;
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

template <class Item, Ref (*Convert)(const Item&), const FeedTexts& Texts>
PyObject* make_feed_type(const char* name, const char* doc) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&feed_dealloc<Item>)},
      {Py_am_aiter, reinterpret_cast<void*>(&feed_aiter)},
      {Py_am_anext, reinterpret_cast<void*>(&feed_anext<Item, Convert, Texts>)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {name, static_cast<int>(sizeof(Boxed<Feed<Item>>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return check(PyType_FromSpec(&spec));
}

template <class T>
Ref opt(const std::optional<T>& v, Ref (*make)(T)) {
  return v ? make(*v) : none();
}
Ref opt_text(const std::optional<std::string>& v) { return v ? new_text(*v) : none(); }
Ref opt_bytes(const std::optional<Bytes>& v) { return v ? new_bytes(std::span<const std::uint8_t>(*v)) : none(); }

}  // namespace

Ref verified_feed_dict(const edge::VerifiedEnvelope& v) {
  Ref d = new_dict();
  const auto digest = v.envelope.body_sha256();
  dict_set(d.get(), "message_type", new_text(edge::wire_name(v.envelope.message_type)));
  dict_set(d.get(), "signing_key_id", new_text(v.envelope.signing_key_id));
  dict_set(d.get(), "destination_key_id", new_text(v.envelope.destination_key_id));
  dict_set(d.get(), "body_sha256_prefix", new_text(hex_encode(ByteSpan(digest.data(), 8))));
  dict_set(d.get(), "transport_id", new_text(v.transport_id));
  dict_set(d.get(), "received_at_ms", new_int_signed(v.received_at.unix_millis()));
  return d;
}

Ref network_event_dict(const edge::NetworkEvent& e) {
  Ref d = new_dict();
  dict_set(d.get(), "at", new_text(format_rfc3339(e.at, FracDigits::Auto, UtcSuffix::PlusZero)));
  dict_set(d.get(), "kind", new_text(edge::kind_name(e.kind)));
  dict_set(d.get(), "severity", new_text(edge::severity_text(e.severity)));
  dict_set(d.get(), "message", new_text(e.message));
  dict_set(d.get(), "peer_key_id", opt_text(e.peer_key_id));
  dict_set(d.get(), "transport_id", opt_text(e.transport_id));
  dict_set(d.get(), "aspect", opt_text(e.aspect));
  dict_set(d.get(), "identity_hash", opt_bytes(e.identity_hash));
  dict_set(d.get(), "app_data", opt_bytes(e.app_data));
  dict_set(d.get(), "rssi_dbm", opt<double>(e.rssi_dbm, &new_float));
  dict_set(d.get(), "snr_db", opt<double>(e.snr_db, &new_float));
  dict_set(d.get(), "link_id", opt_bytes(e.link_id));
  dict_set(d.get(), "destination_hash", opt_bytes(e.destination_hash));
  dict_set(d.get(), "hops", opt<std::uint64_t>(e.hops, &new_int));
  dict_set(d.get(), "resource_kind", opt_text(e.resource_kind));
  dict_set(d.get(), "measurement", opt<double>(e.measurement, &new_float));
  dict_set(d.get(), "unit", opt_text(e.unit));
  dict_set(d.get(), "lagged_count", opt<std::uint64_t>(e.lagged_count, &new_int));
  return d;
}

PyObject* verified_feed_subscription_type() {
  static PyObject* type = make_feed_type<edge::VerifiedEnvelope, &verified_feed_dict, kVerifiedTexts>(
      "orvim_edge.VerifiedFeedSubscription",
      "Asynchronous iterator over the verified inbound envelopes of the edge, one summary dict each.");
  return type;
}

PyObject* network_event_subscription_type() {
  static PyObject* type = make_feed_type<edge::NetworkEvent, &network_event_dict, kEventTexts>(
      "orvim_edge.NetworkEventSubscription",
      "Asynchronous iterator over the network events of one channel of the edge's event bus.");
  return type;
}

PyObject* new_feed_subscription(edge::Broadcast<edge::VerifiedEnvelope>::Receiver receiver) {
  return new_boxed(verified_feed_subscription_type(), std::make_unique<Feed<edge::VerifiedEnvelope>>(std::move(receiver)));
}

PyObject* new_network_event_subscription(edge::EventBus::Receiver receiver) {
  return new_boxed(network_event_subscription_type(), std::make_unique<Feed<edge::NetworkEvent>>(std::move(receiver)));
}

}  // namespace orvim::py::edge_mod
