// Engine methods of the durable outbound queue: enqueue, claim, delivery
// outcomes, acknowledgements, the three sweeps, status, listing and the
// operator's cancel and replay.
//
// Each method converts its arguments, checks that the engine is open, runs
// one queue operation with the interpreter released and builds the result.
// Queue errors map through `outbound_error_to_pyerr` after the interpreter is
// taken back: ValueError for outbound_invalid_argument / _not_found /
// _invalid_transition, RuntimeError for outbound_backend, the kind code as
// the message and the full text in a WARN event "outbound error".
//
// A row reaches Python as a dict of its 28 columns in table order; times are
// RFC 3339 text in UTC with the offset "+00:00".
#include <climits>

#include "persist/queue/backend_queue.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace q = orvim::persist::queue;
namespace sq = orvim::persist::store::sqlite;

// The queue over the engine's open back end (SQLite or Postgres by its tag)
// and directory; it holds counted references, so a close() racing the call
// cannot pull the store away.
std::shared_ptr<q::OutboundQueue> queue_of(EngineState& s) {
  // The methods ask for a queue on each call, after check_open, and keep it in a local shared_ptr
  // until the operation is over. A failure is raised here, while the interpreter is still held.
  auto made = q::make_outbound_queue(s.engine.backend(), directory_of(s));
  if (!made) throw_py(outbound_error_to_pyerr(made.error()));
  return std::move(*made);
}

// The bounds given to to_int are those of the 32-bit type, so the cast loses nothing: 2147483647
// fits, while 2147483648 would otherwise wrap to a negative number.
std::int32_t to_i32(PyObject* o, const char* param) {
  return static_cast<std::int32_t>(to_int(o, param, INT32_MIN, INT32_MAX));
}

// The parameter name goes into the message because the host may pass several texts at once. A bad
// retry time reads "next_attempt_after_rfc3339 parse: " and then the parser's reason.
UtcTime parse_time_arg(const std::string& text, const char* param) {
  auto t = parse_rfc3339(text);
  if (!t) throw_py({ExcClass::ValueError, std::string(param) + " parse: " + t.error().message});
  return *t;
}

// Expects the raw digest, not its hex form: a 64-character hex digest passed as bytes is refused
// with "must be 32 bytes, got 64". The length test also has to precede the copy, which writes as
// many bytes as it is given into a fixed-size array.
q::Sha256 digest_arg(const std::string& bytes, std::string_view param) {
  if (bytes.size() != 32) {
    throw_py({ExcClass::ValueError, std::string(param) + " must be 32 bytes, got " + std::to_string(bytes.size())});
  }
  q::Sha256 d{};
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// Used around blocking(...), so the mapping and the throw happen once the interpreter is held
// again. The rvalue parameter makes it plain that the result is used up.
template <class T>
T unwrap(q::OutboundResult<T>&& r) {
  if (!r) throw_py(outbound_error_to_pyerr(r.error()));
  // Operations without a value come through here as well. For them there is nothing to move out,
  // and the call serves only to raise the error.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

Ref opt_text(const std::optional<std::string>& v) { return v ? new_text(*v) : none(); }
// Rows from either back end pass through this one formatter, so a time looks the same to the host
// whichever store holds the row.
Ref time_text(UtcTime t) { return new_text(sq::format_column_time(t)); }
Ref opt_time(const std::optional<UtcTime>& t) { return t ? time_text(*t) : none(); }

// Every key is set for every row, and an empty column becomes None, so the host can index without
// testing for the key. Python dicts keep insertion order, so the order of these statements is the
// order the host sees when iterating.
Ref row_dict(const q::OutboundRow& r) {
  Ref d = new_dict();
  PyObject* o = d.get();
  dict_set(o, "queue_id", new_text(r.queue_id));
  dict_set(o, "sender_key_id", new_text(r.sender_key_id));
  dict_set(o, "destination_key_id", new_text(r.destination_key_id));
  dict_set(o, "message_type", new_text(r.message_type));
  dict_set(o, "edge_schema_version", new_text(r.edge_schema_version));
  dict_set(o, "envelope_bytes", new_bytes(ByteSpan(r.envelope_bytes)));
  // Raw bytes, the same form match_ack_to_outbound expects, so the value can be passed back
  // without conversion.
  dict_set(o, "body_sha256", new_bytes(ByteSpan(r.body_sha256)));
  dict_set(o, "body_size_bytes", new_int_signed(r.body_size_bytes));
  dict_set(o, "status", new_text(q::as_str(r.status)));
  dict_set(o, "enqueued_at", time_text(r.enqueued_at));
  dict_set(o, "next_attempt_after", time_text(r.next_attempt_after));
  dict_set(o, "last_attempt_at", opt_time(r.last_attempt_at));
  dict_set(o, "transport_delivered_at", opt_time(r.transport_delivered_at));
  dict_set(o, "delivered_at", opt_time(r.delivered_at));
  dict_set(o, "abandoned_at", opt_time(r.abandoned_at));
  // The reason is an optional enum and not a string, so opt_text cannot be used and the name is
  // looked up only when a reason is set.
  dict_set(o, "abandoned_reason", r.abandoned_reason ? new_text(q::as_str(*r.abandoned_reason)) : none());
  dict_set(o, "attempt_count", new_int_signed(r.attempt_count));
  dict_set(o, "max_attempts", new_int_signed(r.max_attempts));
  dict_set(o, "ttl_seconds", new_int_signed(r.ttl_seconds));
  dict_set(o, "last_error_class", opt_text(r.last_error_class));
  dict_set(o, "last_error_detail", opt_text(r.last_error_detail));
  dict_set(o, "last_transport", opt_text(r.last_transport));
  dict_set(o, "requires_ack", new_bool(r.requires_ack));
  // The test is for presence and not for a nonzero value: a stored timeout of 0 comes out as 0,
  // and only a missing one as None.
  dict_set(o, "ack_timeout_seconds", r.ack_timeout_seconds ? new_int_signed(*r.ack_timeout_seconds) : none());
  dict_set(o, "ack_envelope_bytes", r.ack_envelope_bytes ? new_bytes(ByteSpan(*r.ack_envelope_bytes)) : none());
  dict_set(o, "ack_received_at", opt_time(r.ack_received_at));
  dict_set(o, "claimed_until", opt_time(r.claimed_until));
  dict_set(o, "claimed_by", opt_text(r.claimed_by));
  return d;
}

// No rows gives an empty list, never None. `steal` takes over the new reference from PyList_New,
// so the list is released if a later row throws.
Ref row_list(const std::vector<q::OutboundRow>& rows) {
  Ref list = Ref::steal(check(PyList_New(0)));
  for (const auto& r : rows) {
    Ref d = row_dict(r);
    // PyList_Append takes its own reference, so `d` can drop its own at the end of each turn. On
    // failure Python has already set the exception, and PyErrSet only carries that fact outward
    // without replacing it.
    if (PyList_Append(list.get(), d.get()) != 0) throw PyErrSet{};
  }
  return list;
}

Ref opt_row(const std::optional<q::OutboundRow>& r) { return r ? row_dict(*r) : none(); }

// Errors come in a fixed order: argument types first, then the closed engine, then the digest
// length, then the time. Nothing is queued unless all of these pass, because the queue is opened
// only afterwards.
struct EnqueueOutbound {
  static constexpr const char* name = "enqueue_outbound";
  static constexpr const char* doc =
      "enqueue_outbound($self, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
      "body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, "
      "ack_timeout_seconds=None)\n--\n\nQueues a signed envelope for durable delivery as a pending row; returns its "
      "queue id.";
  static constexpr Param params[] = {{"sender_key_id", true},
                                     {"destination_key_id", true},
                                     {"message_type", true},
                                     {"edge_schema_version", true},
                                     {"envelope_bytes", true},
                                     {"body_sha256", true},
                                     {"body_size_bytes", true},
                                     {"requires_ack", true},
                                     {"max_attempts", true},
                                     {"ttl_seconds", true},
                                     {"initial_next_attempt_after_rfc3339", true},
                                     {"ack_timeout_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    q::NewOutboundRow row;
    row.sender_key_id = to_text(a[0], "sender_key_id");
    row.destination_key_id = to_text(a[1], "destination_key_id");
    row.message_type = to_text(a[2], "message_type");
    row.edge_schema_version = to_text(a[3], "edge_schema_version");
    // Envelope and digest are first held as plain byte strings. They go into the row after
    // check_open, where the digest length is tested.
    const std::string envelope = to_bytes(a[4], "envelope_bytes");
    const std::string digest = to_bytes(a[5], "body_sha256");
    row.body_size_bytes = to_i32(a[6], "body_size_bytes");
    row.requires_ack = to_bool(a[7], "requires_ack");
    row.max_attempts = to_i32(a[8], "max_attempts");
    row.ttl_seconds = to_i64(a[9], "ttl_seconds");
    const std::string first = to_text(a[10], "initial_next_attempt_after_rfc3339");
    // Both a missing argument and an explicit None leave the timeout unset. The test is written
    // out because to_i64 always yields a number. A passed 0 is stored as 0 and is not treated as
    // unset.
    if (a[11] != nullptr && a[11] != Py_None) row.ack_timeout_seconds = to_i64(a[11], "ack_timeout_seconds");
    check_open(s);
    row.body_sha256 = digest_arg(digest, "body_sha256");
    row.next_attempt_after = parse_time_arg(first, "initial_next_attempt_after_rfc3339");
    row.envelope_bytes.assign(envelope.begin(), envelope.end());
    auto queue = queue_of(s);
    // The nesting sets the order: blocking runs the insert with the interpreter released, then
    // unwrap may raise, then new_text creates the Python string. The row is captured by reference
    // and stays alive in this frame throughout.
    return new_text(unwrap(blocking([&] { return queue->enqueue_outbound(row); })));
  }
};

// The first step of a delivery. The host sends each returned envelope and then reports the outcome
// under its queue_id, with mark_transport_delivered or mark_transport_failed.
struct ClaimPendingOutbound {
  static constexpr const char* name = "claim_pending_outbound";
  static constexpr const char* doc =
      "claim_pending_outbound($self, batch_size, claim_duration_seconds, claimed_by)\n--\n\nClaims up to batch_size "
      "due pending rows, earliest first, for claimed_by under a lease of claim_duration_seconds; returns them as "
      "row dicts. Two concurrent claims never return the same row.";
  static constexpr Param params[] = {{"batch_size", true}, {"claim_duration_seconds", true}, {"claimed_by", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::int64_t batch = to_i64(a[0], "batch_size");
    const std::int64_t lease = to_i64(a[1], "claim_duration_seconds");
    const std::string worker = to_text(a[2], "claimed_by");
    check_open(s);
    auto queue = queue_of(s);
    // The claim is finished in the store before the dicts are built. If building them raises, the
    // rows stay claimed under their lease, and sweep_expired_claims is the way back to pending
    // once it has lapsed.
    return row_list(unwrap(blocking([&] { return queue->claim_pending_outbound(batch, lease, worker); })));
  }
};

struct MarkTransportDelivered {
  static constexpr const char* name = "mark_transport_delivered";
  static constexpr const char* doc =
      "mark_transport_delivered($self, queue_id, transport)\n--\n\nThe transport accepted a claimed row: it becomes "
      "delivered, or awaiting_ack when it needs an acknowledgement.";
  static constexpr Param params[] = {{"queue_id", true}, {"transport", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "queue_id");
    const std::string transport = to_text(a[1], "transport");
    check_open(s);
    auto queue = queue_of(s);
    // The result carries no value, so the host does not learn here whether the row ended as
    // delivered or awaiting_ack. It can ask outbound_status for that.
    unwrap(blocking([&] { return queue->mark_transport_delivered(id, transport); }));
    return none();
  }
};

// The host proposes the next attempt time, but the queue decides between retry and abandonment, so
// the outcome has to be read from the returned dict.
struct MarkTransportFailed {
  static constexpr const char* name = "mark_transport_failed";
  static constexpr const char* doc =
      "mark_transport_failed($self, queue_id, error_class, error_detail, transport, next_attempt_after_rfc3339)\n--\n\n"
      "A transport attempt failed: the row returns to pending, due at the given time, or is abandoned when its "
      "attempts or lifetime are spent. Returns {\"outcome\": \"retrying\"|\"abandoned\", \"attempt\": int|None}.";
  static constexpr Param params[] = {{"queue_id", true},
                                     {"error_class", true},
                                     {"error_detail", true},
                                     {"transport", true},
                                     {"next_attempt_after_rfc3339", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "queue_id");
    const std::string cls = to_text(a[1], "error_class");
    const std::string detail = to_text(a[2], "error_detail");
    const std::string transport = to_text(a[3], "transport");
    const std::string next_text = to_text(a[4], "next_attempt_after_rfc3339");
    check_open(s);
    // The time is required and parsed even if the row turns out to be abandoned. A malformed one
    // raises before the queue is touched, so the failed attempt is then not recorded.
    const UtcTime next = parse_time_arg(next_text, "next_attempt_after_rfc3339");
    auto queue = queue_of(s);
    const auto out =
        unwrap(blocking([&] { return queue->mark_transport_failed(id, cls, detail, transport, next); }));
    Ref d = new_dict();
    // `attempt` has a meaning only for a retry. With retrying true and attempt 2 the host gets
    // "retrying" and 2; with retrying false it gets "abandoned" and None, whatever number the
    // result holds.
    dict_set(d.get(), "outcome", new_text(out.retrying ? "retrying" : "abandoned"));
    dict_set(d.get(), "attempt", out.retrying ? new_int_signed(out.attempt) : none());
    return d;
  }
};

// The methods whose one argument is a queue id and whose result is None.
template <class Tag>
struct QueueIdAction {
  // The tag supplies the name, the doc and `run`; everything else is shared. Each tag therefore
  // yields a separate Python method with the same argument handling and error order.
  static constexpr const char* name = Tag::name;
  static constexpr const char* doc = Tag::doc;
  static constexpr Param params[] = {{"queue_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "queue_id");
    check_open(s);
    auto queue = queue_of(s);
    // `run` gets a plain reference, so the shared_ptr held in this frame is what keeps the queue
    // alive during the call.
    unwrap(blocking([&] { return Tag::run(*queue, id); }));
    return none();
  }
};

// Not to be confused with ReplayTag below. This one closes a row because the receiver has already
// seen the envelope; the other sends an abandoned row out again.
struct ReplayResolvedTag {
  static constexpr const char* name = "mark_replay_resolved";
  static constexpr const char* doc =
      "mark_replay_resolved($self, queue_id)\n--\n\nThe receiver reported the envelope as already seen: an "
      "unfinished row becomes delivered; a finished or unknown one is left alone.";
  static q::OutboundResult<void> run(q::OutboundQueue& q, const std::string& id) { return q.mark_replay_resolved(id); }
};
// Ends a row by abandoning it, the state from which replay_abandoned can bring it back.
struct CancelTag {
  static constexpr const char* name = "cancel_outbound";
  static constexpr const char* doc =
      "cancel_outbound($self, queue_id)\n--\n\nOperator cancel: an unfinished row is abandoned with reason "
      "operator_cancel. Idempotent; an unknown id is a no-op.";
  static q::OutboundResult<void> run(q::OutboundQueue& q, const std::string& id) { return q.cancel_outbound(id); }
};
// The counterpart of cancel_outbound and of the other ways a row gets abandoned. As the row is due
// at once, the next claim may pick it up.
struct ReplayTag {
  static constexpr const char* name = "replay_abandoned";
  static constexpr const char* doc =
      "replay_abandoned($self, queue_id)\n--\n\nOperator replay: an abandoned row returns to pending, due now, with "
      "its attempt count reset.";
  static q::OutboundResult<void> run(q::OutboundQueue& q, const std::string& id) { return q.replay_abandoned(id); }
};

// The first half of handling an acknowledgement: the digest it names finds the row, and the
// queue_id in the returned dict is what mark_ack_received needs.
struct MatchAckToOutbound {
  static constexpr const char* name = "match_ack_to_outbound";
  static constexpr const char* doc =
      "match_ack_to_outbound($self, in_reply_to_sha256)\n--\n\nThe awaiting_ack row whose body digest is "
      "in_reply_to_sha256 (32 bytes), as a row dict, or None.";
  static constexpr Param params[] = {{"in_reply_to_sha256", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string bytes = to_bytes(a[0], "in_reply_to_sha256");
    check_open(s);
    // The length is checked before the queue is opened, so a digest of the wrong size is a
    // ValueError, while a well-formed one that matches nothing gives None.
    const q::Sha256 d = digest_arg(bytes, "in_reply_to_sha256");
    auto queue = queue_of(s);
    return opt_row(unwrap(blocking([&] { return queue->match_ack_to_outbound(d); })));
  }
};

struct MarkAckReceived {
  static constexpr const char* name = "mark_ack_received";
  static constexpr const char* doc =
      "mark_ack_received($self, queue_id, ack_envelope_bytes)\n--\n\nStores the receiver's acknowledgement on an "
      "awaiting_ack row and makes it delivered. The acknowledgement must be an envelope signed (both halves) by "
      "the row's destination key, addressed to its sender and naming its body in in_reply_to.";
  static constexpr Param params[] = {{"queue_id", true}, {"ack_envelope_bytes", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "queue_id");
    const std::string ack = to_bytes(a[1], "ack_envelope_bytes");
    check_open(s);
    auto queue = queue_of(s);
    // as_bytes is given the local string `ack`, which stays alive until blocking returns. Nothing
    // is checked about the acknowledgement at this level; a refusal arrives as a queue error
    // through unwrap.
    unwrap(blocking([&] { return queue->mark_ack_received(id, as_bytes(ack)); }));
    return none();
  }
};

// The sweeps take no arguments, so there is no `params` member and `call` has no Args. The methods
// here run a sweep only when the host calls one, so the host has to schedule them.
template <class Tag>
struct Sweep {
  static constexpr const char* name = Tag::name;
  static constexpr const char* doc = Tag::doc;
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    auto queue = queue_of(s);
    // The count is unsigned, hence new_int and not new_int_signed. A result of 0 is normal and
    // means nothing was due.
    return new_int(unwrap(blocking([&] { return Tag::run(*queue); })));
  }
};

// Concerns rows that were sent and now wait for an answer. A row may go out again after this, so
// the receiver can see the same envelope twice; mark_replay_resolved handles its report of that.
struct AckTimeoutsTag {
  static constexpr const char* name = "sweep_ack_timeouts";
  static constexpr const char* doc =
      "sweep_ack_timeouts($self)\n--\n\nRows whose acknowledgement is overdue go back to pending (due 60 s later) "
      "or are abandoned when their attempts or lifetime are spent; returns how many moved.";
  static q::OutboundResult<std::uint64_t> run(q::OutboundQueue& q) { return q.sweep_ack_timeouts(); }
};
// Abandons rows by age alone, whereas the other two sweeps can return rows to pending.
struct TtlTag {
  static constexpr const char* name = "sweep_ttl_expired";
  static constexpr const char* doc =
      "sweep_ttl_expired($self)\n--\n\nAbandons every unfinished row past its time to live; returns how many.";
  static q::OutboundResult<std::uint64_t> run(q::OutboundQueue& q) { return q.sweep_ttl_expired(); }
};
// Recovers rows from a worker that claimed them and never reported back. With
// claim_duration_seconds=30, a row claimed at 12:00:00 becomes eligible once 12:00:30 has passed.
struct ClaimsTag {
  static constexpr const char* name = "sweep_expired_claims";
  static constexpr const char* doc =
      "sweep_expired_claims($self)\n--\n\nReturns sending rows whose lease has lapsed to pending; returns how many.";
  static q::OutboundResult<std::uint64_t> run(q::OutboundQueue& q) { return q.sweep_expired_claims(); }
};

// The dict is a snapshot: later changes to the row do not show in it, so a host waiting for
// delivery has to ask again.
struct OutboundStatusMethod {
  static constexpr const char* name = "outbound_status";
  static constexpr const char* doc =
      "outbound_status($self, queue_id)\n--\n\nThe row dict of queue_id, or None when there is no such row.";
  static constexpr Param params[] = {{"queue_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string id = to_text(a[0], "queue_id");
    check_open(s);
    auto queue = queue_of(s);
    return opt_row(unwrap(blocking([&] { return queue->outbound_status(id); })));
  }
};

struct ListOutbound {
  static constexpr const char* name = "list_outbound";
  static constexpr const char* doc =
      "list_outbound($self, limit=100, status=None, destination_key_id=None, sender_key_id=None, "
      "message_type=None, enqueued_after_rfc3339=None)\n--\n\nRows matching every given filter, oldest first, at "
      "most limit of them, as row dicts.";
  static constexpr Param params[] = {{"limit", false},         {"status", false},        {"destination_key_id", false},
                                     {"sender_key_id", false}, {"message_type", false}, {"enqueued_after_rfc3339", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The default applies only when the argument is left out, and is repeated as text in the doc
    // above; change both together.
    const std::int64_t limit = a[0] != nullptr ? to_i64(a[0], "limit") : 100;
    const auto status = to_opt_text(a[1], "status");
    q::OutboundFilter f;
    f.destination_key_id = to_opt_text(a[2], "destination_key_id");
    f.sender_key_id = to_opt_text(a[3], "sender_key_id");
    f.message_type = to_opt_text(a[4], "message_type");
    const auto after = to_opt_text(a[5], "enqueued_after_rfc3339");
    check_open(s);
    if (status) {
      // An unknown name must stop here. status_from_str returns an empty optional for it, which in
      // the filter would mean "any status", so a misspelled status would list every row and not
      // none.
      f.status = q::status_from_str(*status);
      if (!f.status) throw_py({ExcClass::ValueError, "unknown status: " + *status});
    }
    // Set only when given, so that a missing time leaves the filter field empty and does not
    // restrict the listing.
    if (after) f.enqueued_after = parse_time_arg(*after, "enqueued_after_rfc3339");
    auto queue = queue_of(s);
    return row_list(unwrap(blocking([&] { return queue->list_outbound(f, limit); })));
  }
};

}  // namespace

// QueueIdAction and Sweep appear once for each of their tags, so a new tag needs its own line here
// to become a method. As with the query methods, the entries are appended to the caller's table
// and no terminating entry is written.
void add_queue_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<EnqueueOutbound>());
  t.push_back(method<ClaimPendingOutbound>());
  t.push_back(method<MarkTransportDelivered>());
  t.push_back(method<MarkTransportFailed>());
  t.push_back(method<QueueIdAction<ReplayResolvedTag>>());
  t.push_back(method<MatchAckToOutbound>());
  t.push_back(method<MarkAckReceived>());
  t.push_back(method<Sweep<AckTimeoutsTag>>());
  t.push_back(method<Sweep<TtlTag>>());
  t.push_back(method<Sweep<ClaimsTag>>());
  t.push_back(method<OutboundStatusMethod>());
  t.push_back(method<ListOutbound>());
  t.push_back(method<QueueIdAction<CancelTag>>());
  t.push_back(method<QueueIdAction<ReplayTag>>());
}

}  // namespace orvim::py::persist_mod
