/*
 * Serves one shared-instance RPC exchange: a mutual HMAC challenge handshake, then one request and
 * its answer. Bytes from the socket go into feed, which cuts them into length-prefixed frames and
 * passes each to on_frame; the handshake must finish before a frame is read as a request.
 * parse_request turns pickle or MessagePack into the same RpcRequest and reports which encoding
 * was used. The caller then runs handle_request against the node and passes the resulting Value to
 * encode_response with that same encoding. Value is the common form, so the handlers know nothing
 * of the wire format.
 */
#include "reticulum-std/rpc/rpc.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "base/msgpack.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-std/rpc/md5.hpp"

namespace orvim::reticulum::std_::rpc {

namespace {

// These texts are matched and sent byte for byte, so changing one breaks the handshake with
// existing peers.
constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kSha256 = "{sha256}";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";

// The span borrows the text's memory, so it must not outlive the string behind the view.
ByteSpan sv(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
// The size test comes first because std::equal would otherwise read past the end of a short input.
bool starts(ByteSpan b, std::string_view p) { return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin()); }

RpcError invalid(std::string m) { return {RpcErrorKind::InvalidMessage, std::move(m)}; }

// The enum's numeric value is the index, so the names must stay in the declaration order of
// RpcRequestKind; a kind inserted in the middle needs its name at the same position.
const char* kind_name(RpcRequestKind k) {
  static const char* names[] = {"GetInterfaceStats", "GetLinkCount", "GetLinkTable", "GetPathTable",
                                "GetRateTable", "GetNextHop", "GetNextHopIfName", "GetFirstHopTimeout",
                                "GetPacketRssi", "GetPacketSnr", "GetPacketQ", "GetBlackholedIdentities",
                                "DropPath", "DropAllVia", "DropAnnounceQueues", "BlackholeIdentity",
                                "UnblackholeIdentity", "DestinationDataUsed", "DestinationDataRetain",
                                "DestinationDataUnretain"};
  return names[static_cast<int>(k)];
}

// Bytes print as decimal numbers: 0a ff becomes "[10, 255]", and an empty hash becomes "[]".
std::string list_text(const Bytes& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}

// The shortest text that reads back as the same double ("1.5", "2.0",
// "1e20"), NaN and the infinities by name: a client's time shows as it sent it.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return json::format_double_for_message(d);
}

// A client's text in quotes, its quotes and control characters escaped, so
// that it cannot end the log line or fake another field.
std::string quoted(std::string_view s) { return json::debug_quoted(s); }

// Converts recursively and stops at the first child that fails, handing its error up unchanged.
// With `key` set, nil, floats, arrays, maps and ext values are refused, which leaves booleans,
// integers, text and binary as possible map keys.
Result<Value, RpcError> from_msgpack(const msgpack::Value& m, bool key) {
  if (m.is_nil()) return key ? Result<Value, RpcError>(unexpected(invalid("unsupported msgpack map key"))) : Value::none();
  if (auto* b = m.as_bool()) return Value::boolean(*b);
  if (m.is_int()) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    // The signed read is tried first; the unsigned one is reached just for integers that do not
    // fit a signed 64-bit value.
    if (m.get_i64(i)) return Value::i64(i);
    if (m.get_u64(u)) {
      if (key) return unexpected(invalid("msgpack integer key out of range"));
      return Value::i64(static_cast<std::int64_t>(u));
    }
  }
  if (m.is_float()) {
    if (key) return unexpected(invalid("unsupported msgpack map key"));
    double d = 0;
    m.get_number(d);
    return Value::f64(d);
  }
  if (auto* s = m.as_str()) {
    Value v = Value::string(*s);
    // Validate UTF-8 with the pickle reader's own rules (a BINUNICODE8 value).
    Bytes p{0x80, 0x04, 0x8d};
    // BINUNICODE8 takes its length as eight little-endian bytes, so a text of 3 bytes is announced
    // as 03 followed by seven zeros.
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s->size()) >> (8 * i)));
    p.insert(p.end(), s->begin(), s->end());
    // The dot is pickle's STOP opcode; without it decode_pickle would refuse even valid text.
    p.push_back('.');
    // The decoded copy is dropped: just success or failure matters here, and `v` already holds the
    // text.
    if (!decode_pickle(p)) return unexpected(invalid(key ? "non-utf8 msgpack key" : "non-utf8 msgpack string"));
    return v;
  }
  if (auto* b = m.as_bin()) return Value::bytes(*b);
  if (auto* a = m.as_array()) {
    if (key) return unexpected(invalid("unsupported msgpack map key"));
    Value l = Value::list();
    // Elements are converted with `key` false even though the array may sit deep inside a map,
    // because the key restrictions apply to the key itself and an array is never accepted as one.
    for (const auto& x : *a) {
      auto v = from_msgpack(x, false);
      if (!v) return v;
      l.push(std::move(*v));
    }
    return l;
  }
  if (auto* mp = m.as_map()) {
    if (key) return unexpected(invalid("unsupported msgpack map key"));
    Value d = Value::dict();
    for (const auto& [k, x] : *mp) {
      auto kv = from_msgpack(k, true);
      if (!kv) return kv;
      auto vv = from_msgpack(x, false);
      if (!vv) return vv;
      // set_item replaces an existing entry, so when the input repeats a key the last value wins.
      d.set_item(std::move(*kv), std::move(*vv));
    }
    return d;
  }
  if (m.is_ext()) return unexpected(invalid(key ? "unsupported msgpack map key" : "unexpected msgpack ext type"));
  return unexpected(invalid("unsupported msgpack map key"));
}

// The reverse of from_msgpack, for answers. Inside the switch, `break` means "not allowed as a
// key" and leads to the key error at the end; values that can be encoded return directly. Lists
// and tuples both become arrays, so a tuple does not come back as one.
Result<msgpack::Value, RpcError> to_msgpack(const Value& v, bool key) {
  switch (v.kind()) {
    case ValueKind::None:
      if (key) break;
      return msgpack::Value();
    case ValueKind::Bool: return msgpack::Value(v.as_bool());
    case ValueKind::I64: return msgpack::Value(v.as_i64());
    case ValueKind::F64:
      if (key) break;
      return msgpack::Value(v.as_f64());
    case ValueKind::Bytes: return msgpack::Value(v.as_bytes());
    case ValueKind::String: return msgpack::Value(v.text());
    case ValueKind::List:
    case ValueKind::Tuple: {
      if (key) break;
      msgpack::Array a;
      for (const auto& i : v.items()) {
        auto x = to_msgpack(i, false);
        if (!x) return x;
        a.push_back(std::move(*x));
      }
      return msgpack::Value(std::move(a));
    }
    case ValueKind::Dict: {
      if (key) break;
      msgpack::Map m;
      // Entries are visited in the dict's sorted key order, so equal dicts give maps with the same
      // entry order.
      for (const auto& [k, x] : v.entries()) {
        auto kk = to_msgpack(k, true);
        if (!kk) return kk;
        auto xx = to_msgpack(x, false);
        if (!xx) return xx;
        m.emplace_back(std::move(*kk), std::move(*xx));
      }
      return msgpack::Value(std::move(m));
    }
    default:
      // An Int, Set or FrozenSet has no MessagePack form; as a map key it
      // is refused as a key like any other kind MessagePack keys lack.
      if (key) break;
      return unexpected(invalid("cannot msgpack-encode response value: " + v.debug()));
  }
  return unexpected(invalid("unsupported msgpack map key: " + v.debug()));
}

// Returns null, leaving `store` untouched, when the key is absent or holds something other than
// bytes. On success the pointer refers to `store`, so the caller must keep that buffer alive while
// using it.
const Bytes* bytes_arg(const Value& d, std::string_view k, Bytes& store) {
  const Value* v = d.get(k);
  if (!v || !v->is(ValueKind::Bytes)) return nullptr;
  store = v->as_bytes();
  return &store;
}

}  // namespace

std::string_view encoding_name(RpcEncoding e) { return e == RpcEncoding::Pickle ? "Pickle" : "Msgpack"; }

// The detail of an authentication failure is left out of the text, whereas the other kinds append
// theirs.
std::string RpcError::message() const {
  switch (kind) {
    case RpcErrorKind::Io: return "I/O error: " + detail;
    case RpcErrorKind::AuthenticationFailed: return "authentication failed";
    case RpcErrorKind::InvalidMessage: return "invalid message format: " + detail;
    case RpcErrorKind::Pickle: return "pickle error: " + detail;
  }
  return detail;
}

// Builds the log form of a request. The hash field is labelled by what the command acts on,
// although all commands share the one `hash` member, and optional fields print as Some(..) or
// None.
std::string RpcRequest::debug() const {
  std::string n = kind_name(kind);
  switch (kind) {
    case RpcRequestKind::GetPathTable:
      return n + " { max_hops: " + (max_hops ? "Some(" + std::to_string(*max_hops) + ")" : std::string("None")) + " }";
    case RpcRequestKind::GetNextHop:
    case RpcRequestKind::GetNextHopIfName:
    case RpcRequestKind::GetFirstHopTimeout:
    case RpcRequestKind::DropPath:
    case RpcRequestKind::DropAllVia:
    case RpcRequestKind::DestinationDataUsed:
    case RpcRequestKind::DestinationDataRetain:
    case RpcRequestKind::DestinationDataUnretain:
      return n + " { destination_hash: " + list_text(hash) + " }";
    case RpcRequestKind::GetPacketRssi:
    case RpcRequestKind::GetPacketSnr:
    case RpcRequestKind::GetPacketQ:
      return n + " { packet_hash: " + list_text(hash) + " }";
    case RpcRequestKind::BlackholeIdentity:
      return n + " { identity_hash: " + list_text(hash) + ", until: " +
             (until ? "Some(" + float_text(*until) + ")" : std::string("None")) + ", reason: " +
             (reason ? "Some(" + quoted(*reason) + ")" : std::string("None")) + " }";
    case RpcRequestKind::UnblackholeIdentity:
      return n + " { identity_hash: " + list_text(hash) + " }";
    default:
      return n;
  }
}

// Decodes the payload into a Value, then recognises the command by the keys of the top-level dict.
// The returned encoding must be kept with the request, since the answer has to go out in the same
// form.
Result<std::pair<RpcRequest, RpcEncoding>, RpcError> parse_request(ByteSpan payload) {
  Value v;
  RpcEncoding enc;
  // A pickle of protocol 2 or later begins with the PROTO opcode 0x80. In MessagePack that byte is
  // an empty map, which could not name a command anyway, so the two cannot be confused for a
  // useful request. Pickles of protocols 0 and 1 lack the byte and are therefore read as
  // MessagePack.
  if (!payload.empty() && payload[0] == 0x80) {
    enc = RpcEncoding::Pickle;
    auto d = decode_pickle(payload);
    if (!d) return unexpected(RpcError{RpcErrorKind::Pickle, "deserialize: " + d.error().message});
    v = std::move(*d);
  } else {
    enc = RpcEncoding::Msgpack;
    // One value is read; bytes after it are not looked at.
    std::size_t used = 0;
    auto m = msgpack::decode_prefix(payload, used, msgpack::DecodeLimits{1024});
    if (!m) return unexpected(invalid("msgpack decode: " + m.error().message));
    auto x = from_msgpack(*m, false);
    if (!x) return unexpected(x.error());
    v = std::move(*x);
  }
  if (!v.is(ValueKind::Dict)) return unexpected(invalid("expected dict"));
  RpcRequest r;
  Bytes store;
  // Copies a required bytes argument into r.hash, or reports the key as missing, also when it is
  // present with another type. The length is not checked here; first16 deals with short hashes
  // when the command runs.
  auto need = [&](const char* key) -> Result<void, RpcError> {
    if (!bytes_arg(v, key, store)) return unexpected(invalid(std::string("missing ") + key));
    r.hash = store;
    return {};
  };
  // The command keys are tried in a fixed order: get, drop, blackhole_identity,
  // unblackhole_identity, destination_data. A key whose value has the wrong type is passed over,
  // but an unknown command text is an error at once. A dict with both get "link_count" and drop
  // "path" is thus a link count, and the drop is ignored.
  if (const Value* g = v.get("get"); g && g->is(ValueKind::String)) {
    static const std::pair<const char*, RpcRequestKind> table[] = {
        {"interface_stats", RpcRequestKind::GetInterfaceStats}, {"link_count", RpcRequestKind::GetLinkCount},
        {"link_table", RpcRequestKind::GetLinkTable},           {"path_table", RpcRequestKind::GetPathTable},
        {"rate_table", RpcRequestKind::GetRateTable},           {"next_hop", RpcRequestKind::GetNextHop},
        {"next_hop_if_name", RpcRequestKind::GetNextHopIfName}, {"first_hop_timeout", RpcRequestKind::GetFirstHopTimeout},
        {"packet_rssi", RpcRequestKind::GetPacketRssi},         {"packet_snr", RpcRequestKind::GetPacketSnr},
        {"packet_q", RpcRequestKind::GetPacketQ},               {"blackholed_identities", RpcRequestKind::GetBlackholedIdentities}};
    const auto* hit = std::find_if(std::begin(table), std::end(table), [&](const auto& e) { return g->text() == e.first; });
    if (hit == std::end(table)) return unexpected(invalid("unknown get command: " + g->text()));
    r.kind = hit->second;
    switch (r.kind) {
      case RpcRequestKind::GetNextHop:
      case RpcRequestKind::GetNextHopIfName:
      case RpcRequestKind::GetFirstHopTimeout:
        if (auto e = need("destination_hash"); !e) return unexpected(e.error());
        break;
      case RpcRequestKind::GetPacketRssi:
      case RpcRequestKind::GetPacketSnr:
      case RpcRequestKind::GetPacketQ:
        if (auto e = need("packet_hash"); !e) return unexpected(e.error());
        break;
      case RpcRequestKind::GetPathTable:
        // The limit is optional: without it, or with a value that is not an I64, r.max_hops stays
        // unset and the table is not filtered.
        if (const Value* m = v.get("max_hops"); m && m->is(ValueKind::I64)) r.max_hops = m->as_i64();
        break;
      default:
        break;
    }
    return std::pair{r, enc};
  }
  if (const Value* d = v.get("drop"); d && d->is(ValueKind::String)) {
    if (d->text() == "path") r.kind = RpcRequestKind::DropPath;
    else if (d->text() == "all_via") r.kind = RpcRequestKind::DropAllVia;
    else if (d->text() == "announce_queues") r.kind = RpcRequestKind::DropAnnounceQueues;
    else return unexpected(invalid("unknown drop command: " + d->text()));
    // announce_queues acts on all interfaces, so it is the one drop command that needs no
    // destination.
    if (r.kind != RpcRequestKind::DropAnnounceQueues)
      if (auto e = need("destination_hash"); !e) return unexpected(e.error());
    return std::pair{r, enc};
  }
  if (const Value* b = v.get("blackhole_identity"); b && b->is(ValueKind::Bytes)) {
    r.kind = RpcRequestKind::BlackholeIdentity;
    r.hash = b->as_bytes();
    // The optional fields do not fail the request: an `until` that is not a float or a `reason`
    // that is not text is left unset.
    if (const Value* u = v.get("until"); u && u->is(ValueKind::F64)) r.until = u->as_f64();
    if (const Value* s = v.get("reason"); s && s->is(ValueKind::String)) r.reason = s->text();
    return std::pair{r, enc};
  }
  if (const Value* b = v.get("unblackhole_identity"); b && b->is(ValueKind::Bytes)) {
    r.kind = RpcRequestKind::UnblackholeIdentity;
    r.hash = b->as_bytes();
    return std::pair{r, enc};
  }
  if (const Value* op = v.get("destination_data"); op && op->is(ValueKind::String)) {
    // The hash is required by all three operations and is checked first, so a request that lacks
    // it and also names an unknown operation is answered with the missing hash.
    if (auto e = need("destination_hash"); !e) return unexpected(e.error());
    if (op->text() == "used") r.kind = RpcRequestKind::DestinationDataUsed;
    else if (op->text() == "retain") r.kind = RpcRequestKind::DestinationDataRetain;
    else if (op->text() == "unretain") r.kind = RpcRequestKind::DestinationDataUnretain;
    else return unexpected(invalid("unknown destination_data operation: " + op->text()));
    return std::pair{r, enc};
  }
  return unexpected(invalid("unrecognized request"));
}

// Gives announces per second over the recorded times, with the quiet time since the last one
// included so that the rate decays when announces stop. For times 1000, 3000 and 4000 at now 5000
// the span is 2000 + 1000 + 1000 = 4000 ms, and 3 * 1000 / 4000 gives 0.75. Fewer than two times
// give 0.
double announce_frequency(const std::vector<std::uint64_t>& times_ms, std::uint64_t now_ms) {
  if (times_ms.size() < 2) return 0.0;
  std::uint64_t span = 0;
  // The times are unsigned, so a step backwards is skipped; subtracting it would wrap to a huge
  // span.
  for (std::size_t i = 1; i < times_ms.size(); ++i)
    if (times_ms[i] > times_ms[i - 1]) span += times_ms[i] - times_ms[i - 1];
  if (now_ms >= times_ms.back()) span += now_ms - times_ms.back();
  // Identical times that also equal `now` leave no span, and this return avoids dividing by zero.
  if (span == 0) return 0.0;
  return static_cast<double>(times_ms.size()) * 1000.0 / static_cast<double>(span);
}

// Encodes an answer in the client's encoding and turns an oversized one into an error, never a
// truncated payload. The result is the bare payload; the length prefix comes from frame.
Result<Bytes, RpcError> encode_response(const Value& v, RpcEncoding enc, std::size_t max_payload) {
  const std::string too_long = "answer exceeds " + std::to_string(max_payload) + " bytes";
  if (enc == RpcEncoding::Pickle) {
    auto p = encode_pickle(v);
    if (!p) return unexpected(RpcError{RpcErrorKind::Pickle, "serialize: " + p.error().message});
    if (p->size() > max_payload) return unexpected(RpcError{RpcErrorKind::Pickle, "serialize: " + too_long});
    return *p;
  }
  auto m = to_msgpack(v, false);
  if (!m) return unexpected(m.error());
  // The MessagePack writer is given the limit up front and reports overflow through ok(), whereas
  // the pickle branch builds the whole answer and measures it afterwards.
  ByteWriter out(max_payload);
  msgpack::encode_into(*m, out);
  if (!out.ok()) return unexpected(invalid("msgpack encode: " + too_long));
  return out.take();
}

namespace {

Value s(std::string x) { return Value::string(std::move(x)); }
Value h16(const Hash16& h) { return Value::bytes(Bytes(h.begin(), h.end())); }

// Guards the handlers against short hashes, which parse_request lets through. Each caller picks
// its own answer for nullopt, such as none, false, 0 or "unknown".
std::optional<DestinationHash> first16(const Bytes& b) {
  if (b.size() < 16) return std::nullopt;
  return DestinationHash::from_span(b);
}

// An interface with no recorded announces has no map entry and reports 0.
double freq(const std::map<InterfaceId, std::vector<std::uint64_t>>& m, InterfaceId id, std::uint64_t now) {
  auto it = m.find(id);
  return it == m.end() ? 0.0 : announce_frequency(it->second, now);
}

// Derives the reported type from how the interface name begins; rfind with position 0 is a prefix
// test. For example "udp/x" gives UDPInterface, and an unmatched name gives Interface.
// GetInterfaceStats also uses the returned text to choose bitrate, clients and peers, so the
// spellings must match the comparisons there.
std::string iface_type(const std::string& n) {
  auto b = [&](const char* p) { return n.rfind(p, 0) == 0; };
  if (b("AutoInterface") || b("auto/")) return "AutoInterface";
  if (b("tcp_client") || b("TCPClient")) return "TCPClientInterface";
  if (b("tcp_server") || b("TCPServer")) return "TCPServerInterface";
  if (b("udp") || b("UDP")) return "UDPInterface";
  if (b("local") || b("Local")) return "LocalInterface";
  return "Interface";
}

}  // namespace

// Runs a parsed request against the node and returns the answer as a plain Value. Queries that
// find nothing give none, an empty container or a default instead of an error. The drop commands
// change node state, so calling this twice for one request is not harmless.
Value handle_request(const RpcRequest& r, ProtocolNode& node, const RpcContext& ctx) {
  Transport& t = node.transport();
  std::uint64_t now = t.now();
  // Node times are milliseconds on the node's own clock, so they are converted by their distance
  // from `now`. With wall_now_s 1000.0 and now 5000, a time of 3000 becomes 998.0 and a time of
  // 8000 becomes 1003.0. Both are cast to double before subtracting because a future time would
  // wrap in unsigned arithmetic.
  auto unix_s = [&](std::uint64_t ms) {
    return ctx.wall_now_s - (static_cast<double>(now) - static_cast<double>(ms)) / 1000.0;
  };
  auto name_of = [&](InterfaceId id, const char* dflt) {
    auto it = t.interface_names.find(id);
    return it == t.interface_names.end() ? std::string(dflt) : it->second;
  };
  switch (r.kind) {
    case RpcRequestKind::GetInterfaceStats: {
      // Indexes the context's rows by interface id to save a search per interface. The map holds
      // pointers into ctx.interfaces, so that vector must not change while it is in use; if two
      // rows share an id, the later one is used.
      std::map<InterfaceId, const RpcInterfaceRow*> rows;
      for (const auto& row : ctx.interfaces) rows[row.id] = &row;
      std::uint64_t clients = t.local_client_interfaces.size();
      Value list = Value::list();
      std::int64_t rxb = 0, txb = 0;
      double rxs = 0, txs = 0;
      for (const auto& [id, name] : t.interface_names) {
        // Local clients get no row of their own and do not enter the totals; they appear just as
        // the `clients` count of a LocalInterface.
        if (t.is_local_client(id)) continue;
        Value d = Value::dict();
        std::string type = iface_type(name);
        auto lb = name.find('['), rb = name.find(']');
        // The short name is the text between the first brackets: in "AutoInterface[eth0]" they
        // stand at 13 and 18, so substr(14, 4) gives "eth0". With a bracket missing or the two
        // reversed, the full name is used.
        std::string short_name = (lb != std::string::npos && rb != std::string::npos && rb > lb) ? name.substr(lb + 1, rb - lb - 1) : name;
        auto digest = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        std::int64_t irx = 0, itx = 0;
        double irs = 0, its = 0;
        bool status = true;
        // Without a row that carries stats, the interface keeps the defaults set above: zero
        // counters, zero rates and status true.
        if (auto it = rows.find(id); it != rows.end() && it->second->stats) {
          // The byte counters are independent atomics, so relaxed loads are enough. The two rates
          // are plain fields and are read under rate_lock, which is held until the end of this
          // block.
          irx = static_cast<std::int64_t>(it->second->stats->rx_bytes.load(std::memory_order_relaxed));
          itx = static_cast<std::int64_t>(it->second->stats->tx_bytes.load(std::memory_order_relaxed));
          std::lock_guard l(it->second->stats->rate_lock);
          irs = it->second->stats->rx_bps;
          its = it->second->stats->tx_bps;
          status = it->second->online;
        }
        rxb += irx;
        txb += itx;
        rxs += irs;
        txs += its;
        d.set_item(s("name"), s(name));
        d.set_item(s("short_name"), s(short_name));
        // The interface hash is the first 16 of the 32 SHA-256 bytes, taken over the full name and
        // not the short one, so renaming an interface changes it.
        d.set_item(s("hash"), Value::bytes(Bytes(digest.begin(), digest.begin() + 16)));
        d.set_item(s("type"), s(type));
        d.set_item(s("rxb"), Value::i64(irx));
        d.set_item(s("txb"), Value::i64(itx));
        d.set_item(s("rxs"), Value::f64(irs));
        d.set_item(s("txs"), Value::f64(its));
        d.set_item(s("status"), Value::boolean(status));
        d.set_item(s("mode"), Value::i64(1));
        d.set_item(s("bitrate"), Value::i64(type == "LocalInterface" ? 1000000000 : 10000000));
        d.set_item(s("clients"), type == "LocalInterface" ? Value::i64(static_cast<std::int64_t>(clients)) : Value::none());
        d.set_item(s("peers"), type == "AutoInterface" ? Value::i64(static_cast<std::int64_t>(ctx.peer_count)) : Value::none());
        d.set_item(s("incoming_announce_frequency"), Value::f64(freq(t.incoming_announce_times, id, now)));
        d.set_item(s("outgoing_announce_frequency"), Value::f64(freq(t.outgoing_announce_times, id, now)));
        d.set_item(s("held_announces"), Value::i64(0));
        d.set_item(s("announce_queue"), Value::none());
        d.set_item(s("ifac_signature"), Value::none());
        auto ifac = t.ifac_states.find(id);
        // The size is multiplied by 8 for the report, so a stored size of 16 shows as 128; an
        // interface with no ifac state reports none.
        d.set_item(s("ifac_size"), ifac == t.ifac_states.end() ? Value::none() : Value::i64(static_cast<std::int64_t>(ifac->second.size * 8)));
        d.set_item(s("ifac_netname"), Value::none());
        list.push(std::move(d));
      }
      Value top = Value::dict();
      top.set_item(s("interfaces"), std::move(list));
      top.set_item(s("rxb"), Value::i64(rxb));
      top.set_item(s("txb"), Value::i64(txb));
      top.set_item(s("rxs"), Value::f64(rxs));
      top.set_item(s("txs"), Value::f64(txs));
      top.set_item(s("rss"), Value::none());
      // With transport disabled these keys are absent altogether, which differs from being present
      // with none.
      if (t.config.transport_enabled) {
        top.set_item(s("transport_id"), h16(t.transport_id()));
        top.set_item(s("transport_uptime"), Value::f64(static_cast<double>(sat_sub(now, ctx.start_ms)) / 1000.0));
        const auto& probe = node.probe_destination();
        top.set_item(s("probe_responder"), probe ? h16(probe->bytes) : Value::none());
        top.set_item(s("network_id"), Value::none());
      }
      return top;
    }
    case RpcRequestKind::GetLinkCount:
      return Value::i64(static_cast<std::int64_t>(node.active_link_count()));
    case RpcRequestKind::GetLinkTable: {
      Value list = Value::list();
      std::uint64_t now_s = now / 1000;
      // The node keeps its links unordered; the table lists them by id.
      std::vector<const LinkTable::value_type*> rows;
      // Pointers are sorted so that the links themselves are not copied; they stay valid because
      // nothing changes the link table before the loop below ends.
      for (const auto& kv : node.links()) rows.push_back(&kv);
      std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* row : rows) {
        const auto& [id, link] = *row;
        Value d = Value::dict();
        d.set_item(s("link_id"), h16(id.bytes));
        d.set_item(s("state"), s(std::string(link_state_name(link.state))));
        d.set_item(s("destination_hash"), h16(link.destination_hash.bytes));
        // A link that was never activated has no age. The comparison keeps the unsigned
        // subtraction from wrapping when the activation second is not earlier than now_s, and the
        // age is then 0.
        d.set_item(s("age"), link.activated_at_s ? Value::f64(static_cast<double>(now_s > *link.activated_at_s ? now_s - *link.activated_at_s : 0)) : Value::none());
        d.set_item(s("interface"), s(link.attached_interface ? name_of(*link.attached_interface, "") : ""));
        list.push(std::move(d));
      }
      return list;
    }
    case RpcRequestKind::GetPathTable: {
      Value list = Value::list();
      // Entries store just their expiry, so the time a path was learnt is worked out as expiry
      // minus this lifetime. With a lifetime of 600 s, an expiry at 700000 ms gives 100000 ms; an
      // expiry within the first lifetime is clamped to 0.
      std::uint64_t interval = t.config.path_expiry_secs * 1000;
      for (const auto& [d, e] : t.storage->path_entries()) {
        if (r.max_hops && static_cast<std::int64_t>(e.hops) > *r.max_hops) continue;
        Value x = Value::dict();
        x.set_item(s("hash"), h16(d.bytes));
        x.set_item(s("timestamp"), Value::f64(unix_s(e.expires_at_ms > interval ? e.expires_at_ms - interval : 0)));
        // A path without a next hop is direct, so the destination stands in as its own `via`.
        // GetNextHop answers by the same rule.
        x.set_item(s("via"), h16(e.next_hop ? *e.next_hop : d.bytes));
        x.set_item(s("hops"), Value::i64(e.hops));
        x.set_item(s("expires"), Value::f64(unix_s(e.expires_at_ms)));
        x.set_item(s("interface"), s(name_of(e.receiving_interface, "unknown")));
        list.push(std::move(x));
      }
      return list;
    }
    case RpcRequestKind::GetRateTable: {
      Value list = Value::list();
      for (const auto& [d, e] : t.storage->rate_entries()) {
        Value x = Value::dict();
        x.set_item(s("hash"), h16(d.bytes));
        x.set_item(s("last"), Value::f64(unix_s(e.last_ms)));
        x.set_item(s("rate_violations"), Value::i64(e.rate_violations));
        // A stored 0 means "not blocked" and is passed on as 0.0; converting it would yield a
        // real-looking wall-clock time.
        x.set_item(s("blocked_until"), Value::f64(e.blocked_until_ms ? unix_s(e.blocked_until_ms) : 0.0));
        x.set_item(s("timestamps"), Value::list());
        list.push(std::move(x));
      }
      return list;
    }
    case RpcRequestKind::GetNextHop: {
      auto d = first16(r.hash);
      if (!d) return Value::none();
      const PathEntry* e = t.storage->get_path(*d);
      if (!e) return Value::none();
      return h16(e->next_hop ? *e->next_hop : d->bytes);
    }
    case RpcRequestKind::GetNextHopIfName: {
      // A short hash, an unknown path and an unnamed interface all end in the text "unknown", so
      // the client receives a string in each case.
      auto d = first16(r.hash);
      const PathEntry* e = d ? t.storage->get_path(*d) : nullptr;
      return s(e ? name_of(e->receiving_interface, "unknown") : "unknown");
    }
    case RpcRequestKind::GetFirstHopTimeout:
      return Value::f64(6.0);
    case RpcRequestKind::GetPacketRssi:
    case RpcRequestKind::GetPacketSnr:
    case RpcRequestKind::GetPacketQ:
      return Value::none();
    case RpcRequestKind::GetBlackholedIdentities:
      return Value::dict();
    case RpcRequestKind::DropPath: {
      auto d = first16(r.hash);
      if (!d) return Value::boolean(false);
      // True means a path was actually removed; an unknown destination gives false, just as a
      // short hash does.
      return Value::boolean(t.storage->remove_path(*d).has_value());
    }
    case RpcRequestKind::DropAllVia: {
      auto d = first16(r.hash);
      if (!d) return Value::i64(0);
      std::int64_t n = 0;
      for (const auto& [dest, e] : t.storage->path_entries())
        if (e.next_hop && *e.next_hop == d->bytes && t.storage->remove_path(dest)) ++n;
      return Value::i64(n);
    }
    case RpcRequestKind::DropAnnounceQueues: {
      // This one the node can carry out: empty every interface's held announces.
      for (auto& [id, cap] : t.announce_caps) cap.announce_queue.clear();
      return Value::boolean(true);
    }
    case RpcRequestKind::BlackholeIdentity:
    case RpcRequestKind::UnblackholeIdentity:
    case RpcRequestKind::DestinationDataUsed:
    case RpcRequestKind::DestinationDataRetain:
    case RpcRequestKind::DestinationDataUnretain:
      // The node keeps no blackhole list and no destination-data retention:
      // say that the command was not carried out instead of claiming success.
      return Value::boolean(false);
  }
  return Value::none();
}

// ---------------------------------------------------------------- session --

Bytes frame(ByteSpan payload) {
  // The prefix is the payload length as four bytes, highest first: 300 bytes are announced as 00
  // 00 01 2c. feed reads the same layout.
  Bytes out;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// message_ becomes the 8-byte "{sha256}" tag followed by the 40-byte nonce, 48 bytes in all. It is
// both what the client is sent and what on_frame computes the expected MAC over, so it must not
// change during the session. The nonce must be fresh for each session, or an old response would be
// accepted again.
RpcSession::RpcSession(ByteSpan authkey, const std::array<std::uint8_t, 40>& nonce) : authkey_(authkey.begin(), authkey.end()) {
  // One allocation for both parts; growing the vector in two steps trips a
  // false array-bounds warning in GCC 12.
  message_ = concat(as_bytes(kSha256), nonce);
}

// The caller sends this before feeding any client bytes, since the session starts by awaiting the
// response to it. The payload is 11 + 48 = 59 bytes, 63 with the length prefix.
Bytes RpcSession::challenge_frame() const {
  Bytes p(kChallenge.begin(), kChallenge.end());
  p.insert(p.end(), message_.begin(), message_.end());
  return frame(p);
}

// Accepts bytes in pieces of any size: a part of a frame waits in buf_, and several frames in one
// piece are handled in order with their replies collected in step.out. The caller should send
// step.out even when step.error is set, because a failed login puts its #FAILURE# frame there.
// Once the session is Done, further bytes are ignored.
RpcSession::Step RpcSession::feed(ByteSpan bytes) {
  Step step;
  if (state_ == State::Done) return step;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  while (state_ != State::Done && buf_.size() >= 4) {
    // Python reads the prefix as a signed number and uses -1 to announce a longer 64-bit length,
    // so a set top bit is never an ordinary length.
    if (buf_[0] & 0x80) {
      step.error = invalid("large message format not supported");
      state_ = State::Done;
      return step;
    }
    std::size_t len = (std::size_t(buf_[0]) << 24) | (std::size_t(buf_[1]) << 16) | (std::size_t(buf_[2]) << 8) | buf_[3];
    // The limit is chosen anew for each frame because the previous one may have advanced the state
    // within the same call. It is tested as soon as the prefix is in, so an oversized frame is
    // refused without waiting for its body.
    std::size_t limit = state_ == State::AwaitRequest ? kMaxRequestFrame : kMaxPreAuthFrame;
    if (len > limit) {
      step.error = invalid("message too large");
      state_ = State::Done;
      return step;
    }
    if (buf_.size() < 4 + len) break;
    // The payload is copied out before the erase, which would otherwise shift the buffer under it.
    Bytes payload(buf_.begin() + 4, buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    if (auto e = on_frame(std::move(payload), step)) {
      step.error = std::move(e);
      state_ = State::Done;
      return step;
    }
  }
  return step;
}

// Handles one whole frame according to the state, in the order response, client challenge,
// welcome, request. A returned error makes feed end the session; nullopt means the frame was
// accepted.
std::optional<RpcError> RpcSession::on_frame(Bytes p, Step& step) {
  auto put = [&](ByteSpan payload) {
    Bytes f = frame(payload);
    step.out.insert(step.out.end(), f.begin(), f.end());
  };
  switch (state_) {
    case State::AwaitResponse: {
      bool ok = false;
      // The length tells the two response forms apart: 16 bytes is a bare HMAC-MD5, and 40 is
      // "{sha256}" plus a 32-byte HMAC-SHA256. Both are computed over the whole of message_, tag
      // included. Any other length leaves `ok` false.
      if (p.size() == 16) {
        auto mac = hmac_md5(authkey_, message_);
        ok = ct_equal(mac, p);
      } else if (p.size() == 40 && starts(p, kSha256)) {
        auto mac = crypto::hmac_sha256(authkey_, message_);
        ok = ct_equal(mac, ByteSpan(p).subspan(8));
      }
      if (!ok) {
        put(sv(kFailure));
        return RpcError{RpcErrorKind::AuthenticationFailed, {}};
      }
      // The client has now proved that it knows the key; next it sends its own challenge, so that
      // the server proves the same in return.
      put(sv(kWelcome));
      state_ = State::AwaitClientChallenge;
      return std::nullopt;
    }
    case State::AwaitClientChallenge: {
      if (!starts(p, kChallenge)) return invalid("missing #CHALLENGE# prefix");
      ByteSpan rest = ByteSpan(p).subspan(kChallenge.size());
      // 19 bytes is the least that holds the 11-byte prefix and the 8-byte tag. The tag selects
      // the digest and is itself part of the signed data, so `rest` goes into the MAC unstripped.
      if (p.size() > 18 && starts(rest, kSha256)) {
        auto mac = crypto::hmac_sha256(authkey_, rest);
        Bytes reply(kSha256.begin(), kSha256.end());
        reply.insert(reply.end(), mac.begin(), mac.end());
        put(reply);
      } else {
        // A challenge without the tag gets the bare 16-byte MD5 form, with no tag in the reply.
        auto mac = hmac_md5(authkey_, rest);
        put(mac);
      }
      state_ = State::AwaitWelcome;
      return std::nullopt;
    }
    case State::AwaitWelcome:
      // The size test makes this an exact match; starts alone would accept extra bytes after the
      // text.
      if (p.size() != kWelcome.size() || !starts(p, kWelcome)) return RpcError{RpcErrorKind::AuthenticationFailed, {}};
      state_ = State::AwaitRequest;
      return std::nullopt;
    case State::AwaitRequest: {
      auto r = parse_request(p);
      if (!r) return r.error();
      step.request = std::move(*r);
      // A session carries one request. Going to Done also stops the loop in feed, so bytes that
      // follow the request are never parsed.
      state_ = State::Done;
      return std::nullopt;
    }
    case State::Done:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvim::reticulum::std_::rpc
