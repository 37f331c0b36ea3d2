// Exported peer operations: peer records changed through the federation
// directory, and peers read through the edge's key source, with directory
// failures mapped to the interface's flat error.
#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/capi/ops_support.hpp"
#include "edge/capi/records.hpp"
#include "edge/core/edge.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::edge::capi {

using persist::federation::FederationError;
using persist::federation::FederationDirectory;
using persist::federation::TrustClass;

namespace {

// What the directory's fixed refusal texts carry (the error keeps no
// separate fields): "... key_id={key}" for an unknown peer, and
// "... key_id={key}, attestation_count={n}" for a refused hard removal. The
// key id is the caller's own text, taken whole: from the first "key_id=",
// which ends the fixed head, to the end or to the count that closes the
// text, so a ", " or "key_id=" inside it stays part of it.
constexpr std::string_view kKeyIdMark = "key_id=";
// The last occurrence of this mark is the real one, since the count closes the text. An earlier
// occurrence can only come from the caller's key id, so both readers below search for it from the
// end.
constexpr std::string_view kCountMark = ", attestation_count=";

// Returns a view into the message, so it is valid only while the error's text lives. With
// before_count, "... key_id=a, attestation_count=9, attestation_count=2" yields "a,
// attestation_count=9": the head is found from the front and the count from the back. Without it,
// everything after the mark is the key, even text that looks like a count.
std::string_view carried_key_id(std::string_view message, bool before_count) {
  const auto at = message.find(kKeyIdMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = message.substr(at + kKeyIdMark.size());
  // If the count mark is absent, rfind gives npos and substr keeps the whole rest, so a text
  // without a count still yields its key.
  if (before_count) rest = rest.substr(0, rest.rfind(kCountMark));
  return rest;
}

// The count stays as text because it is only logged. "... key_id=a, attestation_count=3" gives
// "3", and a message without the mark gives an empty view rather than an error.
std::string_view carried_count(std::string_view message) {
  const auto at = message.rfind(kCountMark);
  if (at == std::string_view::npos) return {};
  return message.substr(at + kCountMark.size());
}

}  // namespace

// Chooses the flat error by comparing the directory's code string, so a renamed code would
// silently fall through to Persist. The message is logged here because the returned enum cannot
// carry it, and each branch logs exactly once.
EdgeFfiError map_peer_mutation_error(const FederationError& e) {
  const std::string_view kind = e.code();
  if (kind == "federation_invalid_argument") {
    ORVIM_LOG(Warn, kOpsTarget, "peer mutation invalid argument", field("error", e.message), field("kind", kind));
    return EdgeFfiError::InvalidArgument;
  }
  // A conflict shares InvalidArgument with a malformed argument, so the caller cannot tell the two
  // apart; only the logged kind does.
  if (kind == "federation_conflict") {
    ORVIM_LOG(Warn, kOpsTarget, "peer mutation conflict", field("error", e.message), field("kind", kind));
    return EdgeFfiError::InvalidArgument;
  }
  // The one outcome logged at Debug rather than Warn, and the only one that becomes NotFound.
  if (kind == "federation_peer_not_found") {
    ORVIM_LOG(Debug, kOpsTarget, "federation peer not found", field("key_id", carried_key_id(e.message, false)),
              field("kind", kind));
    return EdgeFfiError::NotFound;
  }
  if (kind == "federation_hard_remove_with_active_attestations") {
    ORVIM_LOG(Warn, kOpsTarget, "hard-remove rejected due to active attestations",
              field("key_id", carried_key_id(e.message, true)),
              field("attestation_count", carried_count(e.message)), field("kind", kind));
    return EdgeFfiError::InvalidArgument;
  }
  // The fallback for every code not matched above. A new directory code is reported as a storage
  // failure until it gets a branch of its own.
  ORVIM_LOG(Warn, kOpsTarget, "peer mutation persist error", field("error", e.message), field("kind", kind));
  return EdgeFfiError::Persist;
}

namespace {

// The directory's policy object: four members, written in name order, both
// optional members always present (null when absent).
json::Value policy_value(const PeerPolicy& p) {
  // A policy with queue depth 100, one filter entry "a" and neither optional set becomes
  // {"ack_timeout_seconds_override":null,"max_queue_depth":100,"priority_class":null,"subscription_filter":["a"]}.
  json::Value v = json::Value::object();
  v.set("ack_timeout_seconds_override",
        p.ack_timeout_seconds_override ? json::Value::from_u64(*p.ack_timeout_seconds_override) : json::Value(nullptr));
  v.set("max_queue_depth", json::Value::from_u64(p.max_queue_depth));
  v.set("priority_class", p.priority_class ? json::Value::string(*p.priority_class) : json::Value(nullptr));
  // An empty filter is written as an empty array, not as null, unlike the two optional members.
  json::Array filter;
  for (const auto& f : p.subscription_filter) filter.push_back(json::Value::string(f));
  v.set("subscription_filter", json::Value::array(std::move(filter)));
  return v;
}

// The directory for peer mutations; Unsupported on an edge without one.
CallResult<std::shared_ptr<FederationDirectory>> peer_directory(const Edge& edge) {
  if (!edge.peer_directory()) return std::unexpected(fail(EdgeFfiError::Unsupported));
  return edge.peer_directory();
}

// Runs one directory call and turns its FederationError into a failed call result. A value
// returned on success is dropped, so this suits only operations whose caller needs nothing back
// from the directory.
template <typename F>
CallResult<void> mutate(F&& call) {
  auto r = call();
  if (!r) return std::unexpected(fail(map_peer_mutation_error(r.error())));
  return {};
}

// The count goes first and must equal the number of records that follow, since the reader has no
// other end mark. An empty list is just a zero count.
OrvimByteBuffer write_peers(const std::vector<EdgePeer>& peers) {
  BufferWriter w;
  w.count(peers.size());
  for (const auto& p : peers) write_peer(w, p);
  return w.release();
}

}  // namespace
}  // namespace orvim::edge::capi

using namespace orvim;
using namespace orvim::edge::capi;
using orvim::edge::Edge;

extern "C" {

OrvimByteBuffer orvim_edge_op_peer_add(OrvimByteBuffer key_id, OrvimByteBuffer pubkey_ed25519_base64,
                                       OrvimByteBuffer transport_identity, OrvimByteBuffer policy,
                                       OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // The later buffers are wrapped before anything can fail, and each is handed over by take()
    // only when its turn to be read comes. An early return therefore leaves the unread ones with
    // their guards. Keep this line ahead of the first lift.
    PendingArg a2(pubkey_ed25519_base64), a3(transport_identity), a4(policy);
    auto key = lift_text(key_id, "key_id");
    if (!key) return std::unexpected(key.error());
    auto pub = lift_text(a2.take(), "pubkey_ed25519_base64");
    if (!pub) return std::unexpected(pub.error());
    auto tid = lift<std::optional<std::string>>(a3.take(), "transport_identity", read_optional_text_arg);
    if (!tid) return std::unexpected(tid.error());
    auto pol = lift<std::optional<PeerPolicy>>(a4.take(), "policy", [](BufferReader& r) {
      return read_optional<PeerPolicy>(r, read_policy);
    });
    if (!pol) return std::unexpected(pol.error());
    // The edge is looked up after all arguments are read, so a malformed argument is reported even
    // when no edge is available.
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    // The view borrows from tid, which outlives the directory call. An absent identity stays
    // nullopt, while a present but empty one is passed as an engaged, zero-length view.
    std::optional<std::string_view> tid_view;
    if (*tid) tid_view = **tid;
    if (auto r = mutate([&] { return (*dir)->add_peer_record(*key, *pub, "agent", tid_view); }); !r)
      return std::unexpected(r.error());
    // Not one transaction with the add: a refused policy leaves the peer added.
    if (*pol) {
      const json::Value v = policy_value(**pol);
      if (auto r = mutate([&] { return (*dir)->update_peer_policy(*key, v); }); !r) return std::unexpected(r.error());
    }
    // The returned handle is the key id in the writer's text form, which peer_remove and
    // peer_set_policy read back with r.text(). Changing the encoding here means changing it there
    // too.
    BufferWriter w;
    w.text(*key);
    return w.release();
  });
}

void orvim_edge_op_peer_remove(OrvimByteBuffer handle, int8_t hard, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto key = lift<std::string>(handle, "handle", [](BufferReader& r) { return r.text(); });
    if (!key) return std::unexpected(key.error());
    // Only 0 and 1 are accepted: a byte such as 2 is refused instead of counting as true, so it
    // can never trigger a hard removal.
    if (hard != 0 && hard != 1) return std::unexpected(fail_argument("hard", "unexpected byte for Boolean"));
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // Tested before the directory is fetched, so a protected peer gives CanonicalPeerProtected
    // even on an edge that has no directory. A soft removal (hard = 0) skips this test and goes on
    // to the directory.
    if (hard == 1 && (*edge)->is_canonical_bootstrap_peer(*key)) {
      ORVIM_LOG(Warn, kOpsTarget, "peer_remove(hard=true) rejected on canonical bootstrap peer", field("key_id", *key));
      return std::unexpected(fail(EdgeFfiError::CanonicalPeerProtected));
    }
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    return mutate([&] { return (*dir)->remove_peer_record(*key, hard == 1); });
  });
}

void orvim_edge_op_peer_set_alias(OrvimByteBuffer key_id, OrvimByteBuffer alias, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(alias);
    auto key = lift_text(key_id, "key_id");
    if (!key) return std::unexpected(key.error());
    auto value = lift<std::optional<std::string>>(a2.take(), "alias", read_optional_text_arg);
    if (!value) return std::unexpected(value.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    std::optional<std::string_view> v;
    // A missing alias reaches the directory as nullopt, distinct from an empty string. The view
    // points into value, which must stay alive until mutate returns.
    if (*value) v = **value;
    return mutate([&] { return (*dir)->update_peer_alias(*key, v); });
  });
}

void orvim_edge_op_peer_set_notes(OrvimByteBuffer key_id, OrvimByteBuffer notes, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(notes);
    auto key = lift_text(key_id, "key_id");
    if (!key) return std::unexpected(key.error());
    auto value = lift<std::optional<std::string>>(a2.take(), "notes", read_optional_text_arg);
    if (!value) return std::unexpected(value.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    // Same borrowing as for the alias: the notes text is owned by value, and absence is passed on
    // as nullopt.
    std::optional<std::string_view> v;
    if (*value) v = **value;
    return mutate([&] { return (*dir)->update_peer_notes(*key, v); });
  });
}

void orvim_edge_op_peer_set_trust(OrvimByteBuffer key_id, OrvimByteBuffer trust, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(trust);
    auto key = lift_text(key_id, "key_id");
    if (!key) return std::unexpected(key.error());
    auto t = lift<EdgePeerTrust>(a2.take(), "trust", read_trust);
    if (!t) return std::unexpected(t.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    // The conversion is by number, not by name: trust value 1 becomes class 0, 2 becomes 1. Both
    // enums must keep their levels in the same order with this offset of one, or a peer would be
    // stored with the wrong trust.
    const auto cls = static_cast<persist::federation::TrustClass>(static_cast<std::int32_t>(*t) - 1);
    return mutate([&] { return (*dir)->update_peer_trust(*key, cls); });
  });
}

void orvim_edge_op_peer_set_policy(OrvimByteBuffer handle, OrvimByteBuffer policy, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(policy);
    auto key = lift<std::string>(handle, "handle", [](BufferReader& r) { return r.text(); });
    if (!key) return std::unexpected(key.error());
    // The policy is required here, whereas peer_add reads an optional one. Both send the same
    // four-member object to update_peer_policy.
    auto pol = lift<PeerPolicy>(a2.take(), "policy", read_policy);
    if (!pol) return std::unexpected(pol.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto dir = peer_directory(**edge);
    if (!dir) return std::unexpected(dir.error());
    const json::Value v = policy_value(*pol);
    return mutate([&] { return (*dir)->update_peer_policy(*key, v); });
  });
}

OrvimByteBuffer orvim_edge_op_peer_get(OrvimByteBuffer key_id, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto key = lift_text(key_id, "key_id");
    if (!key) return std::unexpected(key.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // Reads from the key source, not the directory, so this also works on an edge where the
    // mutations return Unsupported.
    auto found = (*edge)->key_source()->lookup_public_key(*key);
    if (!found) {
      ORVIM_LOG(Warn, kOpsTarget, "lookup_public_key for peer_get", field("error", found.error().display()),
                field("key_id", *key));
      return std::unexpected(fail(EdgeFfiError::Persist));
    }
    BufferWriter w;
    // An unknown key is a successful call: the buffer holds just a false flag. A failed lookup is
    // the separate case above, which returns Persist.
    w.boolean(found->has_value());
    if (*found) {
      // Only the key and the canonical flag depend on the peer; identity type and trust are fixed.
      // The same key shows as "unknown" here and as "accord_holder" in peer_list.
      EdgePeer p{*key, base64_encode(**found), "unknown", EdgePeerTrust::Trusted,
                 (*edge)->is_canonical_bootstrap_peer(*key)};
      write_peer(w, p);
    }
    return w.release();
  });
}

OrvimByteBuffer orvim_edge_op_peer_list(OrvimByteBuffer filter, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto f = lift<std::optional<PeerListFilter>>(filter, "filter", read_optional_filter);
    if (!f) return std::unexpected(f.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto holders = (*edge)->key_source()->list_accord_holders();
    if (!holders) {
      ORVIM_LOG(Warn, kOpsTarget, "list_accord_holders for peer_list", field("error", holders.error().display()));
      return std::unexpected(fail(EdgeFfiError::Persist));
    }
    std::vector<EdgePeer> out;
    for (const auto& h : *holders) {
      // The record's fields beside the key are this interface's constants
      // (the directory's peer metadata is not read here), and the filter
      // compares with them: it admits every holder or none.
      EdgePeer p{h.key_id, base64_encode(h.pubkey_ed25519), "accord_holder", EdgePeerTrust::Trusted,
                 (*edge)->is_canonical_bootstrap_peer(h.key_id)};
      // An absent filter, or one with no field set, admits all holders. A filter on identity type
      // "agent" gives an empty list, although peer_add records peers under that type, because the
      // comparison is with "accord_holder".
      if (*f) {
        const PeerListFilter& flt = **f;
        if (flt.trust && *flt.trust != p.trust) continue;
        if (flt.identity_type && *flt.identity_type != p.identity_type) continue;
        // Every row is an accord holder, so true or unset passes and only an explicit false
        // excludes it.
        if (flt.accord_holder && !*flt.accord_holder) continue;
      }
      out.push_back(std::move(p));
    }
    return write_peers(out);
  });
}

}  // extern "C"
