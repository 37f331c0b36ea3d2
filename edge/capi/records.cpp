// Buffer forms of the C interface's records; see records.hpp.
#include "edge/capi/records.hpp"

#include <fmt/format.h>

namespace orvim::edge::capi {

// Converts the C interface's argument buffers into C++ records and C++ records into result
// buffers. Readers pull fields one after another from a shared BufferReader and stop at the first
// failure, returning its error instead of a partial record; writers append to a BufferWriter the
// caller owns. Fields carry no names, so call order is the wire format and must match what hosts
// decode. The macro below carries the early return: it expands to two statements and leaves var in
// scope as the expected object, so use it only inside braces and read the value as *var.
#define ORVIM_TRY_READ(var, expr)                      \
  auto var = (expr);                                   \
  if (!var) return std::unexpected(std::move(var.error()))

std::string boundary_time(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero); }

// The range check comes before the cast, so a number outside the four levels never becomes an enum
// value: 00 00 00 05 yields an error text ending in 5.
BufferReader::R<EdgePeerTrust> read_trust(BufferReader& r) {
  ORVIM_TRY_READ(n, r.i32());
  if (*n < 1 || *n > 4) return std::unexpected(fmt::format("Invalid EdgePeerTrust enum value: {}", *n));
  return static_cast<EdgePeerTrust>(*n);
}

namespace {

BufferReader::R<std::optional<std::string>> read_optional_text(BufferReader& r) {
  ORVIM_TRY_READ(tag, r.option_tag());
  if (!*tag) return std::optional<std::string>{};
  ORVIM_TRY_READ(t, r.text());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace

// The filter list grows only after an element has been read, so the announced count alone reserves
// no memory. An empty filter with depth 1000 and both optionals absent is ten bytes: 00 00 00 00,
// 00 00 03 E8, 00, 00.
BufferReader::R<PeerPolicy> read_policy(BufferReader& r) {
  PeerPolicy p;
  ORVIM_TRY_READ(n, r.count());
  for (std::size_t i = 0; i < *n; ++i) {
    ORVIM_TRY_READ(t, r.text());
    p.subscription_filter.push_back(std::move(*t));
  }
  ORVIM_TRY_READ(depth, r.u32());
  p.max_queue_depth = *depth;
  ORVIM_TRY_READ(tag, r.option_tag());
  if (*tag) {
    ORVIM_TRY_READ(v, r.u32());
    p.ack_timeout_seconds_override = *v;
  }
  ORVIM_TRY_READ(cls, read_optional_text(r));
  p.priority_class = std::move(*cls);
  return p;
}

// The outer tag is separate from the three inner ones: 00 means no filter at all, while 01 00 00
// 00 gives a filter with no field set.
BufferReader::R<std::optional<PeerListFilter>> read_optional_filter(BufferReader& r) {
  ORVIM_TRY_READ(present, r.option_tag());
  if (!*present) return std::optional<PeerListFilter>{};
  PeerListFilter f;
  ORVIM_TRY_READ(trust_tag, r.option_tag());
  if (*trust_tag) {
    ORVIM_TRY_READ(t, read_trust(r));
    f.trust = *t;
  }
  ORVIM_TRY_READ(type, read_optional_text(r));
  f.identity_type = std::move(*type);
  ORVIM_TRY_READ(holder_tag, r.option_tag());
  if (*holder_tag) {
    ORVIM_TRY_READ(b, r.boolean());
    f.accord_holder = *b;
  }
  return std::optional<PeerListFilter>(std::move(f));
}

// Takes the same two leading fields, in the same order, that write_descriptor emits, so a host can
// pass them back from a listing.
BufferReader::R<TransportHandle> read_transport_handle(BufferReader& r) {
  ORVIM_TRY_READ(id, r.u64());
  ORVIM_TRY_READ(kind, r.text());
  return TransportHandle{*id, std::move(*kind)};
}

BufferReader::R<TransportSpec> read_transport_spec(BufferReader& r) {
  ORVIM_TRY_READ(a, r.text());
  ORVIM_TRY_READ(b, r.text());
  return TransportSpec{std::move(*a), std::move(*b)};
}

// The presence flag serves as the option tag. A present but empty text is 01 then a zero length,
// distinct from absent, which is a single 00.
void write_optional_text(BufferWriter& w, const std::optional<std::string>& t) {
  w.boolean(t.has_value());
  if (t) w.text(*t);
}

namespace {

void write_optional_u64(BufferWriter& w, const std::optional<std::uint64_t>& v) {
  w.boolean(v.has_value());
  if (v) w.u64(*v);
}

void write_optional_u32(BufferWriter& w, const std::optional<std::uint32_t>& v) {
  w.boolean(v.has_value());
  if (v) w.u32(*v);
}

}  // namespace

// Fields written as constants still hold their place; dropping one would make the host misread
// everything after it.
void write_peer(BufferWriter& w, const EdgePeer& p) {
  w.text(p.key_id);
  w.text(p.pubkey_ed25519_base64);
  w.text(p.identity_type);
  w.boolean(true);  // accord_holder
  w.count(0);       // reserved_list
  w.boolean(false);
  w.boolean(false);
  // The default policy: empty filter, depth 1000, no override, no class.
  w.count(0);
  // These writes follow the field order of read_policy, since hosts use one policy layout in both
  // directions.
  w.u32(1000);
  w.boolean(false);
  w.boolean(false);
  w.i32(static_cast<std::int32_t>(p.trust));
  w.boolean(false);
  w.boolean(false);
  w.boolean(p.canonical_bootstrap);
}

void write_health_summary(BufferWriter& w, const PeerHealthSummary& s) {
  w.text(s.key_id);
  w.f64(s.success_ratio);
  write_optional_text(w, s.last_ok_at);
  write_optional_text(w, s.last_error);
  w.u64(s.attempts);
  w.u64(s.successes);
}

void write_path_entry(BufferWriter& w, const EdgePathEntry& e) {
  w.text(e.key_id);
  w.text(e.medium);
  w.i32(1);
  w.boolean(false);
  write_optional_text(w, e.last_attempt_at);
}

void write_transport_health(BufferWriter& w, const TransportHealth& h) {
  w.text(h.status);
  write_optional_text(w, h.last_ok_at);
  write_optional_text(w, h.last_failure_at);
  write_optional_text(w, h.last_error);
  w.u32(h.peer_count);
}

void write_transport_stats(BufferWriter& w, const TransportStats& s) {
  w.text(s.name);
  w.text(s.interface_type);
  w.text(s.status);
  w.boolean(s.online);
  write_optional_u64(w, s.counter_1);
  w.text(s.mode);
  w.u64(s.start_value_1);
  w.u64(s.start_value_2);
  write_optional_u32(w, s.extra_u32);
  write_optional_u32(w, s.counter_2);
  write_optional_text(w, s.detail);
  // The array order is the wire order. Six absent counters still take six tag bytes.
  for (const auto* c : {&s.counter_3, &s.counter_4, &s.counter_5, &s.counter_6, &s.counter_7, &s.counter_8})
    write_optional_u64(w, *c);
}

void write_descriptor(BufferWriter& w, const TransportDescriptor& d) {
  w.u64(d.id);
  w.text(d.kind);
  w.text(d.config_json);
  // Three fixed zeros fill 4 + 8 + 8 = 20 bytes between the config text and the listing time.
  w.i32(0);
  w.u64(0);
  w.u64(0);
  w.text(d.listed_at);
  w.boolean(false);
}

// Each count must equal the number of pairs that follow; skipping an entry inside a loop would
// shift the rest of the record.
void write_metrics(BufferWriter& w, const EdgeMetricsRecord& m) {
  w.count(m.counters.size());
  for (const auto& [k, v] : m.counters) {
    w.text(k);
    w.u64(v);
  }
  w.count(m.gauges.size());
  for (const auto& [k, v] : m.gauges) {
    w.text(k);
    w.f64(v);
  }
  w.text(m.captured_at);
  w.u64(m.window_seconds);
}

}  // namespace orvim::edge::capi
