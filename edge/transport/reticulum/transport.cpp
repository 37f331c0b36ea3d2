// The mesh transport: start-up, sending and the listen loop.
#include "edge/transport/reticulum/transport.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "edge/transport/reticulum/identity.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/directory_registry/blackhole_match.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::edge::transport::reticulum {

namespace rns = orvim::reticulum;
namespace rstd = orvim::reticulum::std_;
namespace ev = orvim::reticulum::node_event;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "orvim_edge::transport::reticulum";
constexpr std::string_view kAppName = "orvim";
constexpr std::string_view kAv = "AV-42";
constexpr std::string_view kNotRunning = "node event loop is not running";

const std::vector<std::string>& edge_aspects() {
  static const std::vector<std::string> aspects{"edge"};
  return aspects;
}

// The "orvim"/"edge" destination of an identity, as an announce names it.
Hash16 announced_destination_of(const Hash16& identity_hash) {
  return rns::destination_hash(rns::name_hash(kAppName, edge_aspects()), identity_hash).bytes;
}

Hash16 explicit_destination_of(ByteSpan federation_key) {
  const auto digest = crypto::sha256(federation_key);
  Hash16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

rns::Identity copy_identity(const rns::Identity& id) {
  return std::move(*rns::Identity::from_private_key_bytes(id.private_key_bytes()->view()));
}

std::string_view close_reason_name(rns::LinkCloseReason r) {
  switch (r) {
    case rns::LinkCloseReason::Normal: return "Normal";
    case rns::LinkCloseReason::Timeout: return "Timeout";
    case rns::LinkCloseReason::InvalidProof: return "InvalidProof";
    case rns::LinkCloseReason::PeerClosed: return "PeerClosed";
    case rns::LinkCloseReason::Stale: return "Stale";
    case rns::LinkCloseReason::ChannelExhausted: return "ChannelExhausted";
  }
  return "Normal";
}

NetworkEvent transport_event(NetworkEventKind kind, EventSeverity severity, std::string message) {
  NetworkEvent e;
  e.at = utc_now();
  e.kind = kind;
  e.severity = severity;
  e.message = std::move(message);
  e.transport_id = std::string(kReticulumTransportId);
  return e;
}

// A chain link without its post-quantum key or signature: hybrid-pending.
bool hybrid_pending(const persist::federation::ProvenanceChain& chain) {
  return std::any_of(chain.chain.begin(), chain.chain.end(), [](const persist::federation::ProvenanceLink& l) {
    return !l.pubkey_ml_dsa_65_base64 || !l.scrub_signature_pqc;
  });
}

}  // namespace

std::string_view HybridPolicy::name() const {
  switch (kind) {
    case Kind::Strict: return "Strict";
    case Kind::SoftFreshness: return "SoftFreshness";
    case Kind::Ed25519Fallback: return "Ed25519Fallback";
  }
  return "Strict";
}

// --- start-up -------------------------------------------------------------

Result<std::shared_ptr<ReticulumTransport>, TransportError> ReticulumTransport::start(ReticulumTransportConfig config,
                                                                                      ReticulumTransportDeps deps) {
  // 1-2. The transport identity and its public keys.
  auto loaded = deps.keystore
                    ? load_or_adopt_keystore_transport_identity(config.identity_path, *deps.keystore,
                                                                config.identity_key_id)
                    : load_or_generate_transport_identity_file(config.identity_path);
  if (!loaded) return unexpected(loaded.error());
  rns::Identity identity = std::move(*loaded);
  const auto public_key = identity.public_key_bytes();
  Key32 transport_key{};
  std::copy(public_key.begin() + 32, public_key.end(), transport_key.begin());
  const Hash16 announced = announced_destination_of(identity.hash());

  // 3. The attestation every announce carries.
  std::optional<std::string> app_data;
  if (deps.federation_signer) {
    auto a = make_attestation(*deps.federation_signer, transport_key, config.local_epoch);
    if (!a) return unexpected(TransportError::config(a.error()));
    app_data = std::move(*a);
  } else {
    ORVIM_LOG(Warn, kTarget,
              "Reticulum transport built without a federation signer; its announce carries no attestation and "
              "rooting peers will drop it (AV-42 fail-honest)");
  }

  // 4-6. Storage directory, builder and interfaces.
  fs::path parent = fs::path(config.identity_path).parent_path();
  const fs::path storage = (config.identity_path.empty() || parent == fs::path(config.identity_path)
                                ? fs::path(".")
                                : parent) /
                           "reticulum_storage";
  rstd::ReticulumNodeBuilder builder;
  builder.identity = copy_identity(identity);
  builder.storage_path = storage;
  // The identity's home is the file or keystore above: no second plaintext
  // copy in the node's storage.
  builder.persist_identity = false;
  std::vector<InterfaceStats> interfaces;
  std::optional<std::string> shared_client;
  if (!config.interfaces.empty()) {
    LocalNames names;
    for (const auto& spec : config.interfaces) {
      auto applied = apply_interface_spec(builder, spec, names);
      if (!applied) return unexpected(applied.error());
      interfaces.push_back(InterfaceStats::make(applied->name, applied->kind, "online"));
    }
    if (names.server) {
      builder.instance_name = *names.server;
      builder.shared_instance = true;
    } else if (names.client) {
      builder.instance_name = *names.client;
      builder.connect_to_shared_instance = true;
      shared_client = *names.client;
    }
  } else {
    builder.add_tcp_server_interface(config.listen_addr.ip, config.listen_addr.port);
    interfaces.push_back(
        InterfaceStats::make("tcp-server-" + config.listen_addr.to_string(), "TCPServerInterface", "online"));
    for (const auto& peer : config.bootstrap_peers) {
      builder.add_tcp_client_interface(peer.ip, peer.port);
      interfaces.push_back(InterfaceStats::make("tcp-client-" + peer.to_string(), "TCPClientInterface", "online"));
    }
  }
  builder.enable_transport = config.enable_transport;

  // 7. Build the node; it starts once its destinations are registered.
  auto built = builder.build();
  if (!built) return unexpected(TransportError::config("reticulum node build: " + rstd::display(built.error())));
  std::unique_ptr<rstd::ReticulumNode> node = std::move(*built);

  // 8-10. Explicit-hash addressing needs the federation key.
  if (!deps.federation_signer) {
    node->shutdown();
    return unexpected(TransportError::config(
        "Reticulum transport requires a federation signer for v7.0.0 explicit-hash addressing — no fallback to the "
        "legacy keystore-derived destination is supported (peers would diverge on routability)"));
  }
  auto keys = identity::federation_pubkeys(*deps.federation_signer);
  if (!keys) {
    node->shutdown();
    return unexpected(
        TransportError::config("federation pubkey unavailable for explicit-hash addressing: " + keys.error().display()));
  }
  if (keys->first.size() != 32) {
    node->shutdown();
    return unexpected(TransportError::config("federation Ed25519 pubkey is " + std::to_string(keys->first.size()) +
                                             " bytes (expected 32)"));
  }
  const Hash16 own = explicit_destination_of(keys->first);

  // 11-12. The explicit destination and the announced one.
  auto explicit_dest = rns::Destination::new_with_hash(copy_identity(identity), rns::Direction::IN,
                                                       rns::DestinationType::SINGLE, kAppName, edge_aspects(),
                                                       rns::DestinationHash(own));
  if (!explicit_dest) {
    node->shutdown();
    return unexpected(
        TransportError::config("explicit-hash destination build: " + std::string(rns::message(explicit_dest.error()))));
  }
  auto announced_dest = rns::Destination::create(std::move(identity), rns::Direction::IN,
                                                 rns::DestinationType::SINGLE, kAppName, edge_aspects());
  if (!announced_dest) {
    node->shutdown();
    return unexpected(
        TransportError::config("explicit-hash destination build: " + std::string(rns::message(announced_dest.error()))));
  }
  explicit_dest->set_accepts_links(true);
  announced_dest->set_accepts_links(true);
  // The node announces on its own too: it greets each new neighbour and
  // answers path requests with the destination's default data. That must
  // be the attestation, as in every announce of ours: a greeting without it
  // cannot be rooted, and an announce of ours in the same second is no news
  // to the neighbour's path table, which drops it.
  if (app_data) announced_dest->set_default_app_data(Bytes(app_data->begin(), app_data->end()));
  node->register_destination(std::move(*explicit_dest));
  node->register_destination(std::move(*announced_dest));

  // 14. Start the node: interfaces, shared instance and its thread.
  if (auto started = node->start(); !started) {
    node->shutdown();
    return unexpected(TransportError::io("reticulum node start: " + rstd::display(started.error())));
  }

  ORVIM_LOG(Info, kTarget, "Reticulum transport node started", field("addr", config.listen_addr.to_string()),
            field("dest", hex_encode(own)));

  // 16. Assemble.
  std::shared_ptr<ReticulumTransport> t(new ReticulumTransport());
  t->config_ = std::move(config);
  t->node_ = std::move(node);
  t->own_destination_ = own;
  t->announce_destination_ = announced;
  t->public_key_ = public_key;
  t->announce_app_data_ = std::move(app_data);
  t->deps_ = std::move(deps);
  t->deps_.keystore.reset();  // the transport keeps neither keystore nor signer
  t->deps_.federation_signer.reset();
  t->interfaces_ = std::move(interfaces);
  t->started_at_ = Clock::now();
  t->shared_instance_client_ = std::move(shared_client);
  // The transport owns the node and clears the tap before it goes.
  t->node_->set_event_tap([self = t.get()](rns::NodeEvent& e) { return self->take_event(e); });
  return t;
}

ReticulumTransport::~ReticulumTransport() { shutdown(); }

void ReticulumTransport::shutdown() {
  stopping_ = true;
  if (node_) {
    node_->shutdown();
    node_->set_event_tap(nullptr);
  }
  links_wake_.ring();
}

// --- sending --------------------------------------------------------------

Result<SendOutcome, TransportError> ReticulumTransport::send(std::string_view destination_key_id, ByteSpan envelope) {
  return send_bounded(destination_key_id, envelope, SendBounds{});
}

template <class Pred>
bool ReticulumTransport::wait_links(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                    const SendBounds& bounds, Pred done) {
  // The flag has no condition variable of its own: waits are cut into 50 ms
  // slices so that a set flag is seen within one.
  while (true) {
    // Read before the checks: a ring after them ends the sleep below.
    const std::uint32_t seen = links_wake_.value();
    if (done()) return true;
    if (stopping_ || bounds.cancelled()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    lock.unlock();
    links_wake_.wait(seen, std::min(deadline, now + std::chrono::milliseconds(50)));
    lock.lock();
  }
}

bool ReticulumTransport::take_turn(const Hash16& destination, Clock::time_point deadline, const SendBounds& bounds,
                                   std::optional<rns::LinkId>& out_link) {
  std::unique_lock lock(links_mu_);
  Lane& lane = lanes_[destination];  // map nodes stay put while others are added
  ++lane.waiting;
  const bool got = wait_links(lock, deadline, bounds, [&] { return !lane.busy; });
  --lane.waiting;
  if (!got) {
    if (!lane.busy && !lane.link && lane.waiting == 0) lanes_.erase(destination);
    return false;
  }
  lane.busy = true;
  // The holder owns the link for the turn and hands it back at its end.
  if (lane.link && established_links_.contains(lane.link->bytes)) out_link = lane.link;  // else closed meanwhile
  lane.link.reset();
  return true;
}

void ReticulumTransport::end_turn(const Hash16& destination, std::optional<rns::LinkId> keep) {
  {
    std::lock_guard lock(links_mu_);
    auto it = lanes_.find(destination);  // the holder's lane stays until its turn ends
    if (it != lanes_.end()) {
      Lane& lane = it->second;
      if (keep && !established_links_.contains(keep->bytes)) keep.reset();
      lane.link = keep;
      lane.busy = false;
      lane.idle_since = Clock::now();
      if (!lane.link && lane.waiting == 0) lanes_.erase(it);
    }
  }
  links_wake_.ring();
}

void ReticulumTransport::close_link(const rns::LinkId& link) {
  auto out = node_->with_node([&](rns::ProtocolNode& p) { return p.teardown_link(link); });
  (void)node_->submit(std::move(out));
}

bool ReticulumTransport::past_max_age(const rns::LinkId& link) const {
  std::lock_guard lock(links_mu_);
  const auto it = link_up_since_.find(link.bytes);
  return it != link_up_since_.end() && Clock::now() - it->second >= config_.max_link_age;
}

void ReticulumTransport::close_lingering_links() {
  std::vector<rns::LinkId> expired;
  {
    std::lock_guard lock(links_mu_);
    // Every send and the listen loop call this; a walk over every lane per
    // send would make a send's cost grow with the number of peers.
    const auto now = Clock::now();
    if (now < next_sweep_) return;
    next_sweep_ = now + kSweepEvery;
    const auto cutoff = now - config_.idle_link_linger;
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      Lane& lane = it->second;
      if (!lane.busy && lane.link) {
        if (!established_links_.contains(lane.link->bytes)) {
          lane.link.reset();  // closed meanwhile
        } else if (lane.idle_since <= cutoff) {
          expired.push_back(*lane.link);
          lane.link.reset();
        }
      }
      it = (!lane.busy && !lane.link && lane.waiting == 0) ? lanes_.erase(it) : std::next(it);
    }
  }
  for (const auto& link : expired) close_link(link);
}

std::size_t ReticulumTransport::idle_link_count() const {
  std::lock_guard lock(links_mu_);
  std::size_t n = 0;
  for (const auto& [dest, lane] : lanes_) n += (lane.link && !lane.busy) ? 1 : 0;
  return n;
}

std::size_t ReticulumTransport::awaited_transfer_count() const {
  std::lock_guard lock(links_mu_);
  return awaited_transfers_.size();
}

std::size_t ReticulumTransport::node_link_count() {
  return node_->with_node([](rns::ProtocolNode& p) { return p.links().size(); });
}

Result<SendOutcome, TransportError> ReticulumTransport::send_bounded(std::string_view destination_key_id,
                                                                     ByteSpan envelope, const SendBounds& bounds) {
  if (envelope.size() > kTransportMaxEnvelopeBytes) {
    return unexpected(TransportError::body_too_large(envelope.size(), kTransportMaxEnvelopeBytes));
  }
  const std::string key_id(destination_key_id);

  // Resolve: destination hash, the key the link proof must carry, and the
  // identity behind it (the blackhole rules name identities).
  std::optional<Hash16> destination;
  Key32 signing_key{};
  Hash16 identity_hash{};
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = announce_cache_.find(key_id); it != announce_cache_.end()) {
      destination = it->second.destination_hash;
      signing_key = it->second.transport_pubkey;
      identity_hash = it->second.identity_hash;
    }
  }
  if (!destination && deps_.peer_directory) {
    if (auto keys = deps_.peer_directory->transport_identity(key_id)) {
      if (auto id = rns::Identity::from_public_key_bytes(*keys)) {
        std::copy(keys->begin() + 32, keys->end(), signing_key.begin());
        identity_hash = id->hash();
        if (auto fed = deps_.peer_directory->federation_pubkey(key_id)) {
          destination = explicit_destination_of(*fed);
        } else {
          destination = announced_destination_of(identity_hash);
        }
      }
    }
  }
  if (!destination) {
    if (deps_.store_and_forward_enabled && deps_.store_and_forward) {
      auto queued = deps_.store_and_forward->queue(key_id, envelope);
      if (!queued) return unexpected(TransportError::io("store-and-forward queue: " + queued.error().display()));
      return SendOutcome::queued();
    }
    return unexpected(TransportError::unreachable(
        "no Reticulum destination known for destination_key_id=" + key_id +
        " (not directory-resolvable and no announce received)"));
  }

  // Blackhole rules name identity hashes; a rule at or past its expiry no
  // longer matches.
  if (deps_.blackhole_rules) {
    auto rules = deps_.blackhole_rules->blackhole_list();
    if (!rules) return unexpected(TransportError::io("blackhole_list (check): " + rules.error().message));
    if (const auto* rule = persist::directory_registry::blackhole_rule_in_force(*rules, identity_hash, utc_now())) {
      TransportError e{TransportErrorKind::PeerBlackholed};
      e.identity_hash = rule->identity_hash;
      e.reason = rule->reason;
      if (rule->until) e.until = format_rfc3339(*rule->until);
      if (auto hit = deps_.blackhole_rules->blackhole_record_hit(rule->identity_hash); !hit) {
        ORVIM_LOG(Warn, kTarget,
                  "blackhole_record_hit failed; the rule blocked the send correctly but the hits counter did not "
                  "advance",
                  field("hash_clone", hex_encode(rule->identity_hash)), field("error", hit.error().message));
      }
      return unexpected(std::move(e));
    }
  }

  const auto began = Clock::now();
  // A bound shorter than the transport's own wait reports its own length.
  auto ended = [&](Clock::time_point own_deadline, std::chrono::seconds own_wait) -> TransportError {
    if (bounds.cancelled()) return TransportError::io("send cancelled");
    if (bounds.deadline < own_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(bounds.deadline - began).count();
      return TransportError::timeout(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
    }
    return TransportError::timeout(static_cast<std::uint64_t>(own_wait.count()));
  };
  close_lingering_links();

  // One send at a time per destination: the turn. Its holder uses the link
  // kept from an earlier send, else opens one; the others wait for it and
  // then use the same link, so sends to one peer never race two links.
  std::optional<rns::LinkId> kept;
  if (!take_turn(*destination, std::min(began + kTurnWait, bounds.deadline), bounds, kept)) {
    return unexpected(ended(began + kTurnWait, kTurnWait));
  }
  // A link up for its maximum age is replaced before a relay on the way
  // forgets it under this send.
  if (kept && past_max_age(*kept)) {
    close_link(*kept);
    kept.reset();
  }
  // The link handed back when the turn ends: set once its resource is proved.
  std::optional<rns::LinkId> keep;
  struct TurnEnd {
    ReticulumTransport* self;
    const Hash16& destination;
    std::optional<rns::LinkId>& keep;
    ~TurnEnd() { self->end_turn(destination, keep); }
  } turn_end{this, *destination, keep};

  // No path to the destination yet: ask the mesh for one (a neighbour or
  // transport node that knows it answers with its announce) instead of
  // waiting for the destination's next periodic announce.
  const rns::DestinationHash dest_hash(*destination);
  if (!kept && !node_->path_entry(dest_hash)) {
    (void)node_->submit(node_->with_node([&](rns::ProtocolNode& p) { return p.request_path(dest_hash); }));
    const auto until = std::min(Clock::now() + kPathWait, bounds.deadline);
    while (!stopping_ && !bounds.cancelled() && Clock::now() < until && !node_->path_entry(dest_hash)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // How often the peer is heard during this send: a link request or a
  // kept link from before the peer went away is given up when it comes back.
  HeardWatch watch(*this, key_id);
  const std::uint64_t heard_at_start = watch.heard();
  rns::Hash32 resource{};
  rns::LinkId link;
  for (;;) {
    bool on_kept = false;
    while (true) {
      on_kept = kept.has_value();
      if (kept) {
        link = *kept;
      } else {
        // Open the link, wait for it and tell the receiver who is speaking, so
        // its inbound items name the sender.
        const auto requested = Clock::now();
        const auto link_deadline = std::min(requested + kLinkWait, bounds.deadline);
        // A link request sent while the peer was away is lost; when the peer
        // is heard again during the wait (it came back, and its announce or
        // link arrived), the request goes out again at once instead of the
        // send sitting out the rest of the wait.
        for (int asked = 0;; ++asked) {
          const std::uint64_t heard_before = watch.heard();
          rns::NodeOutput out = node_->with_node([&](rns::ProtocolNode& p) {
            auto r = p.open_link(dest_hash, signing_key);
            link = r.link_id;
            return std::move(r.output);
          });
          {
            std::lock_guard lock(links_mu_);
            pending_links_.insert(link.bytes);
          }
          if (!node_->submit(std::move(out))) {
            std::lock_guard lock(links_mu_);
            pending_links_.erase(link.bytes);
            return unexpected(TransportError::io("reticulum connect: " + std::string(kNotRunning)));
          }
          const auto asked_at = Clock::now();
          // Established, or closed first (the link request timed out: the peer
          // is gone), or the peer heard again, or the deadline.
          std::unique_lock lock(links_mu_);
          bool heard_again = false;
          wait_links(lock, link_deadline, bounds, [&] {
            heard_again = asked < kLinkRequestsPerWait - 1 && watch.heard_locked() != heard_before &&
                          Clock::now() - asked_at >= kLinkRequestSpacing;
            return established_links_.contains(link.bytes) || closed_pending_links_.contains(link.bytes) ||
                   heard_again;
          });
          pending_links_.erase(link.bytes);
          const bool closed = closed_pending_links_.erase(link.bytes) > 0;
          if (established_links_.contains(link.bytes)) break;
          lock.unlock();
          if (closed) return unexpected(TransportError::io("reticulum link closed before it was established"));
          close_link(link);
          if (heard_again && !stopping_ && !bounds.cancelled() && Clock::now() < link_deadline) continue;
          return unexpected(ended(requested + kLinkWait, kLinkWait));
        }
        (void)node_->set_resource_strategy(link, rns::resource_strategy::AcceptAll);
        auto identify =
            node_->with_node([&](rns::ProtocolNode& p) { return p.identify_link(link, node_->identity()); });
        if (identify) (void)node_->submit(std::move(*identify));
      }
      auto started = node_->with_node([&](rns::ProtocolNode& p) {
        // A link whose first request went unanswered is re-keyed under a new
        // id, while `link` stays the id open_link gave and the events name.
        // The resource starts on the link as it is filed now.
        auto r = p.send_resource(p.current_link_id(link), envelope, std::nullopt, true);
        // Filed under the node lock: the node cannot report the transfer's
        // end before the send waits for it.
        if (r) {
          std::lock_guard lock(links_mu_);
          awaited_transfers_.emplace(r->first, TransferEnd::Pending);
        }
        return r;
      });
      if (!started && kept) {
        // The kept link can carry nothing more (closed or closing): a new one.
        close_link(link);
        kept.reset();
        continue;
      }
      if (!started) {
        close_link(link);
        return unexpected(TransportError::io("reticulum send_resource: resource error: " +
                                             std::string(rns::message(started.error()))));
      }
      resource = started->first;
      if (!node_->submit(std::move(started->second))) {
        std::lock_guard lock(links_mu_);
        awaited_transfers_.erase(resource);
        return unexpected(TransportError::io("reticulum send_resource: " + std::string(kNotRunning)));
      }
      break;
    }

    // The proof ends the wait, and so do a failed transfer and a closed link
    // (a peer that went away mid-transfer): the caller may try again at once
    // rather than after the whole deadline.
    const auto proof_started = Clock::now();
    const auto proof_deadline = std::min(proof_started + kResourceWait, bounds.deadline);
    std::unique_lock lock(links_mu_);
    // A link kept from an earlier send may have died with the peer before its
    // keepalives tell: when the peer is heard again (it came back) and has not
    // asked for the transfer's parts, the envelope goes once more on a fresh
    // link. A peer that asked is alive on this link; heard again (any regular
    // announce), it is only waited for, or each such send would cross the
    // link twice (a slow radio link carries its every part again) and the
    // receiver would prove an envelope its pump refuses as a replay.
    bool back_again = false;
    std::uint64_t heard_mark = heard_at_start;
    const auto awaited = awaited_transfers_.find(resource);  // only this send removes it
    for (;;) {
      wait_links(lock, proof_deadline, bounds, [&] {
        back_again = on_kept && watch.heard_locked() != heard_mark;
        return awaited->second != TransferEnd::Pending || !established_links_.contains(link.bytes) || back_again;
      });
      if (!back_again || awaited->second != TransferEnd::Pending) break;
      heard_mark = watch.heard_locked();
      lock.unlock();
      // Once the peer asked, the node's transfer is past its advertisement
      // (or gone: proved or failed, its end on the way to this wait).
      const bool answered = node_->with_node([&](const rns::ProtocolNode& p) {
        const rns::Link* l = p.find_link(link);
        const auto* out = l ? l->outgoing_resource.get() : nullptr;
        return l && (!out || out->hash != resource || out->status != rns::ResourceStatus::Advertised);
      });
      lock.lock();
      if (!answered) break;
      back_again = false;
    }
    // Whatever ends the wait, the transfer is no longer awaited: an end
    // reported from now on is dropped.
    const TransferEnd end = awaited->second;
    awaited_transfers_.erase(awaited);
    if (end == TransferEnd::Proved) {
      lock.unlock();
      keep = link;  // handed to the next send when the turn ends
      return SendOutcome::delivered();
    }
    if (back_again && end != TransferEnd::Failed && !stopping_ && !bounds.cancelled()) {
      lock.unlock();
      close_link(link);
      kept.reset();
      continue;
    }
    const bool failed = end == TransferEnd::Failed;
    const bool link_gone = !established_links_.contains(link.bytes);
    lock.unlock();
    // The transfer is abandoned; a link with a resource still pending can
    // carry no other, and is closed rather than left to its keepalives.
    close_link(link);
    if (failed) return unexpected(TransportError::io("reticulum send_resource: the transfer failed before its proof"));
    if (link_gone && !stopping_ && !bounds.cancelled()) {
      return unexpected(TransportError::io("reticulum send_resource: the link closed before the proof"));
    }
    return unexpected(ended(proof_started + kResourceWait, kResourceWait));
  }
}

// --- listening ------------------------------------------------------------

void ReticulumTransport::announce_once(std::string_view failure_message) {
  std::optional<ByteSpan> data;
  if (announce_app_data_) data = as_bytes(*announce_app_data_);
  auto r = node_->announce_destination(rns::DestinationHash(announce_destination_), data.value_or(ByteSpan{}));
  if (!r) {
    // A transport shut down just as it started has no node to announce
    // through; that is the stop, not a failure worth a warning.
    if (stopping_) return;
    ORVIM_LOG(Warn, kTarget, failure_message, field("error", rstd::display(r.error())));
  } else {
    ORVIM_LOG(Debug, kTarget, "announce sent", field("dest", hex_encode(announce_destination_)));
  }
}

void ReticulumTransport::answer_announce(const rns::ReceivedAnnounce& announce, std::uint64_t interface_index) {
  static const rns::NameHash edge_name = rns::name_hash(kAppName, edge_aspects());
  if (announce.name_hash != edge_name) return;
  const Hash16 dest = announce.destination_hash.bytes;
  if (dest == announce_destination_) return;
  const auto now = Clock::now();
  auto [it, fresh] = heard_.try_emplace(dest, Heard{interface_index, now});
  const bool answer = fresh || it->second.interface_index != interface_index || now - it->second.at > kAnswerQuiet;
  it->second = Heard{interface_index, now};
  if (heard_.size() > kHeardMax) {
    std::erase_if(heard_, [&](const auto& e) { return now - e.second.at > kAnswerQuiet; });
  }
  // At most one answer a second, whatever arrives: a flood of announces
  // cannot turn this node into an announce flood.
  if (!answer || now - last_answer_ < std::chrono::seconds(1)) return;
  last_answer_ = now;
  announce_once("answering announce failed");
}

Result<void, TransportError> ReticulumTransport::listen(InboundSink sink) {
  if (listen_taken_.exchange(true)) return unexpected(TransportError::config("listen called twice"));
  const std::string dest_hex = hex_encode(own_destination_);
  ORVIM_LOG(Info, kTarget, "Reticulum transport listening", field("addr", config_.listen_addr.to_string()),
            field("dest", dest_hex));
  if (deps_.event_bus) {
    deps_.event_bus->publish_interface(NetworkEvent::transport_state(
        NetworkEventKind::TransportUp, std::string(kReticulumTransportId),
        "Reticulum transport listening on " + config_.listen_addr.to_string() + " (dest " + dest_hex + ")"));
  }
  // The loop is woken only for the events it acts on; the others (a
  // transfer started, progress) wait in order for the next one.
  node_->set_event_wake_filter(acted_on);
  {
    std::lock_guard lock(peers_mu_);
    tap_sink_ = sink;
  }
  announce_once("initial announce failed");
  auto next_announce = Clock::now() + config_.announce_interval;
  // Interfaces seen online: a neighbour that comes up later (a client that
  // connects, a link that is established after start) missed the initial
  // announce, and the periodic one may be minutes away. Announcing when a
  // new interface comes online lets two fresh edges find each other at once.
  std::set<rns::InterfaceId> online;
  for (const auto& i : node_->interfaces()) {
    if (i.online) online.insert(i.id);
  }
  auto next_interface_check = Clock::now() + kInterfaceCheckEvery;
  auto next_link_sweep = Clock::now() + std::chrono::seconds(1);
  auto next_rejudge = Clock::now() + kRejudgeEvery;
  while (!stopping_ && !sink->closed()) {
    const auto now = Clock::now();
    if (now >= next_announce) {
      announce_once("periodic announce failed");
      next_announce = now + config_.announce_interval;  // missed ticks are skipped
    } else if (now >= next_interface_check) {
      next_interface_check = now + kInterfaceCheckEvery;
      bool fresh = false;
      std::set<rns::InterfaceId> current;
      for (const auto& i : node_->interfaces()) {
        if (!i.online) continue;
        current.insert(i.id);
        fresh = fresh || !online.contains(i.id);
      }
      online = std::move(current);
      if (fresh) announce_once("announce to a new neighbour failed");
    }
    if (now >= next_link_sweep) {
      close_lingering_links();
      next_link_sweep = now + std::chrono::seconds(1);
    }
    if (now >= next_rejudge) {
      rejudge_unrooted();
      next_rejudge = now + kRejudgeEvery;
    }
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next_announce - now),
                                 std::chrono::milliseconds(0), std::chrono::milliseconds(100));
    if (auto event = node_->next_event(wait)) handle_event(*event, sink);
  }
  {
    std::lock_guard lock(peers_mu_);
    tap_sink_.reset();
  }
  ORVIM_LOG(Info, kTarget, "Reticulum event channel closed; listener exiting");
  if (deps_.event_bus) {
    deps_.event_bus->publish_interface(NetworkEvent::transport_state(
        NetworkEventKind::TransportDown, std::string(kReticulumTransportId), "Reticulum transport listen loop exited"));
  }
  return {};
}

void ReticulumTransport::publish_link(NetworkEventKind kind, EventSeverity severity, std::string message,
                                      const Hash16& link, std::optional<std::string> peer) {
  if (!deps_.event_bus) return;
  NetworkEvent e = transport_event(kind, severity, std::move(message));
  e.link_id = Bytes(link.begin(), link.end());
  e.peer_key_id = std::move(peer);
  deps_.event_bus->publish_link(e);
}

void ReticulumTransport::publish_announce(EventSeverity severity, std::string message, std::optional<std::string> peer,
                                          const Hash16& destination, const Bytes& app_data) {
  if (!deps_.event_bus) return;
  NetworkEvent e = transport_event(NetworkEventKind::AnnounceReceived, severity, std::move(message));
  e.peer_key_id = std::move(peer);
  e.identity_hash = Bytes(destination.begin(), destination.end());
  e.app_data = app_data;
  deps_.event_bus->publish_announce(e);
}

// On the thread that produced the event, before it is queued: what needs
// neither the node nor a wait is settled here, without waking the listen
// loop. A proved or failed transfer of ours ends its send's wait. An
// envelope received on a link whose sender is known goes to the inbound
// channel, unless an earlier one of that link is still with the listen
// loop (envelopes of a link keep their order) or the channel has no room
// (the loop then waits for it).
bool ReticulumTransport::take_event(rns::NodeEvent& event) {
  // A client of a shared instance has one interface, its connection to the
  // process that holds the node. When it goes, nothing reconnects it and no
  // other process takes over on its own: the host must hear of it, since
  // every send fails from now on. (The node's own stop closes the
  // connection without this event.)
  if (std::holds_alternative<ev::InterfaceDown>(event) && shared_instance_client_ && !stopping_) {
    ORVIM_LOG(Error, kTarget,
              "lost the shared Reticulum instance: the process that held its node is gone (or closed the "
              "connection), and this worker reaches no peer until it is restarted; restart it, and with "
              "local_instance_role \"auto\" the restart elects a new holder of the instance",
              field("instance_name", *shared_instance_client_));
    return false;
  }

  // The end of a transfer no send waits for any more is dropped here.
  const auto settle = [this](const rns::Hash32& resource, TransferEnd end) {
    {
      std::lock_guard lock(links_mu_);
      auto it = awaited_transfers_.find(resource);
      if (it == awaited_transfers_.end()) return true;
      if (it->second == TransferEnd::Pending) it->second = end;
    }
    links_wake_.ring();
    return true;
  };
  auto* d = std::get_if<ev::ResourceCompleted>(&event);
  if (d && d->is_sender) return settle(d->resource_hash, TransferEnd::Proved);
  if (const auto* f = std::get_if<ev::ResourceFailed>(&event); f && f->is_sender)
    return settle(f->resource_hash, TransferEnd::Failed);
  if (!d || d->segment_index != 1 || d->data.empty()) return false;
  std::lock_guard lock(peers_mu_);
  auto sender = link_peers_.find(d->link_id.bytes);
  if (tap_sink_ && sender != link_peers_.end() && !queued_inbound_.contains(d->link_id.bytes)) {
    ListenerEvent item{std::move(d->data), sender->second, std::string(kReticulumTransportId), utc_now()};
    if (tap_sink_->offer(item)) {
      ORVIM_LOG(Debug, kTarget, "inbound envelope resource completed", field("link", d->link_id.hex()),
                field("bytes", item.bytes.size()));
      return true;
    }
    d->data = std::move(item.bytes);
  }
  ++queued_inbound_[d->link_id.bytes];
  return false;
}

// The events handle_event acts on: keep the two in step.
bool ReticulumTransport::acted_on(const rns::NodeEvent& e) {
  return std::holds_alternative<ev::AnnounceReceived>(e) || std::holds_alternative<ev::LinkRequest>(e) ||
         std::holds_alternative<ev::LinkEstablished>(e) || std::holds_alternative<ev::LinkIdentified>(e) ||
         std::holds_alternative<ev::LinkStale>(e) || std::holds_alternative<ev::LinkClosed>(e) ||
         std::holds_alternative<ev::ResourceCompleted>(e) || std::holds_alternative<ev::ResponseReceived>(e) ||
         std::holds_alternative<ev::RequestTimedOut>(e);
}

void ReticulumTransport::handle_event(const rns::NodeEvent& event, const InboundSink& sink) {
  if (const auto* a = std::get_if<ev::AnnounceReceived>(&event)) {
    root_announce(a->announce);
    answer_announce(a->announce, a->interface_index);
  } else if (const auto* r = std::get_if<ev::LinkRequest>(&event)) {
    // The strategy is set before the proof leaves: the initiator may
    // advertise its resource as soon as the link is up on its side.
    auto accepted = node_->with_node([&](rns::ProtocolNode& p) {
      auto out = p.accept_link(r->link_id);
      if (out) (void)p.set_resource_strategy(r->link_id, rns::resource_strategy::AcceptAll);
      return out;
    });
    if (!accepted) {
      ORVIM_LOG(Warn, kTarget, "accept_link failed", field("error", accepted.error().message()));
      return;
    }
    (void)node_->submit(std::move(*accepted));
  } else if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
    (void)node_->set_resource_strategy(e->link_id, rns::resource_strategy::AcceptAll);
    {
      std::lock_guard lock(links_mu_);
      established_links_.insert(e->link_id.bytes);
      link_opened_at_.emplace(e->link_id.bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(0, utc_now().seconds)));
      link_up_since_.emplace(e->link_id.bytes, Clock::now());
    }
    links_wake_.ring();
    publish_link(NetworkEventKind::LinkEstablished, EventSeverity::Info, "link established", e->link_id.bytes);
  } else if (const auto* i = std::get_if<ev::LinkIdentified>(&event)) {
    publish_link(NetworkEventKind::LinkEstablished, EventSeverity::Info, "link identified", i->link_id.bytes,
                 hex_encode(i->identity_hash));
    // The identity is kept even when no key id is known for it yet: the
    // peer's announce may be rooted before the link's resource completes.
    auto key = key_id_for_identity(i->identity_hash);
    if (key) peer_heard(*key);
    std::lock_guard lock(peers_mu_);
    link_identities_[i->link_id.bytes] = i->identity_hash;
    if (key) link_peers_[i->link_id.bytes] = std::move(*key);
  } else if (const auto* s = std::get_if<ev::LinkStale>(&event)) {
    publish_link(NetworkEventKind::LinkDropped, EventSeverity::Warning, "link became stale", s->link_id.bytes);
  } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
    {
      std::lock_guard lock(links_mu_);
      established_links_.erase(c->link_id.bytes);
      link_opened_at_.erase(c->link_id.bytes);
      link_up_since_.erase(c->link_id.bytes);
      if (pending_links_.contains(c->link_id.bytes)) closed_pending_links_.insert(c->link_id.bytes);
    }
    links_wake_.ring();  // a send waiting on this link stops waiting
    {
      std::lock_guard lock(peers_mu_);
      link_handles_.erase(c->link_id.bytes);
      link_identities_.erase(c->link_id.bytes);
      link_peers_.erase(c->link_id.bytes);
      queued_inbound_.erase(c->link_id.bytes);
    }
    const std::string_view reason = close_reason_name(c->reason);
    ORVIM_LOG(Debug, kTarget, "link closed", field("link", c->link_id.hex()), field("reason", reason));
    publish_link(NetworkEventKind::LinkDropped,
                 c->reason == rns::LinkCloseReason::Normal ? EventSeverity::Info : EventSeverity::Warning,
                 "link closed: " + std::string(reason), c->link_id.bytes);
  } else if (const auto* d = std::get_if<ev::ResourceCompleted>(&event)) {
    if (d->is_sender || d->segment_index != 1 || d->data.empty()) return;
    ORVIM_LOG(Debug, kTarget, "inbound envelope resource completed", field("link", d->link_id.hex()),
              field("bytes", d->data.size()));
    std::optional<std::string> sender;
    std::optional<Hash16> identity;
    {
      std::lock_guard lock(peers_mu_);
      if (auto it = link_peers_.find(d->link_id.bytes); it != link_peers_.end()) {
        sender = it->second;
      } else if (auto id = link_identities_.find(d->link_id.bytes); id != link_identities_.end()) {
        identity = id->second;
      }
    }
    if (identity) {
      if ((sender = key_id_for_identity(*identity))) {
        std::lock_guard lock(peers_mu_);
        link_peers_[d->link_id.bytes] = *sender;
      }
    }
    if (!sink->put(ListenerEvent{d->data, std::move(sender), std::string(kReticulumTransportId), utc_now()})) {
      ORVIM_LOG(Error, kTarget, "inbound channel send failed", field("error", "inbound channel closed"));
    }
    // Handed on: later envelopes of the link may skip the loop again.
    std::lock_guard lock(peers_mu_);
    if (auto it = queued_inbound_.find(d->link_id.bytes); it != queued_inbound_.end() && --it->second == 0)
      queued_inbound_.erase(it);
  } else if (const auto* resp = std::get_if<ev::ResponseReceived>(&event)) {
    std::lock_guard lock(requests_mu_);
    responses_[resp->request_id] = resp->response_data;
  } else if (const auto* t = std::get_if<ev::RequestTimedOut>(&event)) {
    std::lock_guard lock(requests_mu_);
    timed_out_requests_.insert(t->request_id);
  } else {
    ORVIM_LOG(Trace, kTarget, "unhandled Reticulum event", field("event", rns::debug(event)));
  }
}

// --- rooting --------------------------------------------------------------

void ReticulumTransport::root_announce(const rns::ReceivedAnnounce& announce) {
  auto held = judge_announce(announce, false);
  if (!held) return;
  // Refused for what the directory lacks (the key, a link of its chain) or
  // could not say: judged again once in a while, so a key stored after the
  // peer's announce makes the peer reachable without waiting for its next
  // one. The newest announce of each key is held, a bounded number of keys.
  const auto now = Clock::now();
  unrooted_[*held] = Unrooted{announce, now};
  if (unrooted_.size() > kUnrootedMax) {
    auto oldest = std::min_element(unrooted_.begin(), unrooted_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    unrooted_.erase(oldest);
  }
}

void ReticulumTransport::rejudge_unrooted() {
  const auto now = Clock::now();
  std::erase_if(unrooted_, [&](const auto& e) { return now - e.second.at > kUnrootedLife; });
  for (auto it = unrooted_.begin(); it != unrooted_.end();) {
    it = judge_announce(it->second.announce, true) ? std::next(it) : unrooted_.erase(it);
  }
}

std::optional<std::string> ReticulumTransport::judge_announce(const rns::ReceivedAnnounce& announce, bool again) {
  const Hash16 dest = announce.destination_hash.bytes;
  if (!deps_.rooting_source) {
    ORVIM_LOG(Debug, kTarget, "announce dropped: no rooting directory configured");
    return std::nullopt;
  }
  auto parsed = AnnounceAttestation::from_json(announce.app_data);
  if (!parsed) {
    const std::string error = "deserialize: " + parsed.error().text();
    ORVIM_LOG(Debug, kTarget, "announce dropped: app-data is not a valid attestation", field("error", error),
              field("dest", hex_encode(dest)));
    publish_announce(EventSeverity::Warning, "announce dropped: app-data is not a valid attestation: " + error,
                     std::nullopt, dest, announce.app_data);
    return std::nullopt;
  }
  // From here the checks run in a fixed order and the first that fails is
  // the one logged: the walk, the directory's leaf, the transport key, the
  // signature, the hybrid policy, and last the binding to the announcing
  // identity. So an announce is logged for what the directory says of its
  // key before anything about its other members, however many of them are
  // wrong. Decoding the members ahead of the walk would spare no lookups
  // anyway: well-formed members under an unknown key id cost a walk too.
  ReadAttestation read;
  read.record = std::move(*parsed);
  const std::string& key_id = read.record.federation_key_id;

  auto verdict = deps_.rooting_source->root_binding(key_id, read.record.federation_pubkey_ed25519_base64);
  if (!verdict.confirmed()) {
    const auto& rej = verdict.rejection();
    using Reason = persist::federation::RootingReason;
    // Already said when the announce arrived: a judgement again is quiet.
    if (again) return key_id;
    if (rej.reason == Reason::DirectoryError) {
      ORVIM_LOG(Warn, kTarget, "announce rooting deferred: directory error (retryable, peer not blacklisted)",
                field("key_id", key_id), field("kind", rej.kind()));
    } else {
      ORVIM_LOG(Warn, kTarget,
                "announce rejected: federation key did not root (spoofed transport-identity ↔ federation-key binding)",
                field("av", kAv), field("key_id", key_id), field("kind", rej.kind()));
    }
    const bool mendable = rej.reason == Reason::DirectoryError || rej.reason == Reason::UnknownKeyId ||
                          rej.reason == Reason::BrokenProvenanceLink || rej.reason == Reason::NotRootedAtSteward;
    if (mendable) return key_id;
    return std::nullopt;
  }
  const auto& chain = verdict.chain();
  if (chain.chain.empty()) {
    ORVIM_LOG(Warn, kTarget, "announce rejected: rooted chain has no leaf", field("av", kAv), field("key_id", key_id));
    return std::nullopt;
  }
  auto leaf = base64_decode(chain.chain.front().pubkey_ed25519_base64);
  if (!leaf || leaf->size() != 32) {
    ORVIM_LOG(Warn, kTarget, "announce rejected: directory-confirmed pubkey is not 32-byte base64", field("av", kAv),
              field("key_id", key_id));
    return std::nullopt;
  }
  Key32 confirmed{};
  std::copy(leaf->begin(), leaf->end(), confirmed.begin());
  auto key = decode_transport_key(read.record);
  if (!key) {
    ORVIM_LOG(Warn, kTarget, "announce rejected: transport-identity pubkey malformed", field("av", kAv),
              field("key_id", key_id), field("error", key.error().text));
    return std::nullopt;
  }
  read.transport_key = *key;
  constexpr std::string_view kNotVerified =
      "announce rejected: attestation signature did not verify against the directory-confirmed federation key";
  auto sig = decode_signature(read.record);
  if (!sig) {
    ORVIM_LOG(Warn, kTarget, kNotVerified, field("av", kAv), field("key_id", key_id),
              field("error", sig.error().text));
    return std::nullopt;
  }
  read.signature = *sig;
  auto verified = verify_attestation(read, confirmed);
  if (!verified) {
    ORVIM_LOG(Warn, kTarget, kNotVerified, field("av", kAv), field("key_id", key_id),
              field("error", verified.error().text.empty() ? verified.error().display() : verified.error().text));
    return std::nullopt;
  }
  if (deps_.hybrid_policy.kind == HybridPolicy::Kind::Strict && hybrid_pending(chain)) {
    ORVIM_LOG(Warn, kTarget, "announce rejected: rooted provenance chain is hybrid-pending under Strict policy",
              field("key_id", key_id), field("policy", deps_.hybrid_policy.name()));
    return std::nullopt;
  }
  // The attestation must name the identity that signed this announce; a
  // copy of someone else's attestation names another one.
  if (!std::equal(read.transport_key.begin(), read.transport_key.end(), announce.public_key.begin() + 32)) {
    ORVIM_LOG(Warn, kTarget, "announce rejected: attestation names another transport identity than the announce",
              field("av", kAv), field("key_id", key_id));
    return std::nullopt;
  }

  // A newer announce is stored before anyone is told the peer was heard: a
  // send that the news starts (a durable message made due at once) looks
  // the peer up in the cache.
  [&] {
    std::lock_guard lock(cache_mu_);
    const std::uint64_t epoch = read.record.epoch;
    if (auto it = announce_cache_.find(key_id); it != announce_cache_.end() && it->second.epoch >= epoch) {
      ORVIM_LOG(Trace, kTarget, "stale re-announce ignored (epoch not newer)", field("key_id", key_id),
                field("cached_epoch", it->second.epoch), field("announce_epoch", epoch));
      return;
    }
    ORVIM_LOG(Info, kTarget, "peer ROOTED via authenticated cold-start path", field("key_id", key_id),
              field("dest", hex_encode(dest)), field("epoch", epoch));
    if (deps_.reachability) deps_.reachability->record(key_id, kReticulumTransportId, AttemptOutcome::announce_rooted());
    publish_announce(EventSeverity::Info,
                     "peer rooted via authenticated cold-start path (epoch " + std::to_string(epoch) + ")", key_id, dest,
                     announce.app_data);
    AnnounceCacheEntry entry;
    entry.rooting = chain;
    entry.transport_pubkey = read.transport_key;
    entry.identity_hash = rns::identity_hash_from_keys(ByteSpan(announce.public_key).first(32),
                                                       ByteSpan(announce.public_key).subspan(32));
    entry.destination_hash = dest;
    entry.epoch = epoch;
    announce_cache_[key_id] = std::move(entry);
  }();
  // Verified: the peer is there, whether or not this announce was news.
  if (again) ORVIM_LOG(Info, kTarget, "announce heard earlier now roots", field("key_id", key_id));
  peer_heard(key_id);
  return std::nullopt;
}

std::uint64_t ReticulumTransport::add_peer_heard_listener(PeerHeardListener listener) {
  std::lock_guard lock(heard_listeners_mu_);
  const std::uint64_t id = next_heard_listener_++;
  heard_listeners_.emplace(id, std::move(listener));
  return id;
}

void ReticulumTransport::remove_peer_heard_listener(std::uint64_t id) {
  std::lock_guard lock(heard_listeners_mu_);
  heard_listeners_.erase(id);
}

void ReticulumTransport::peer_heard(const std::string& key_id) {
  {
    std::lock_guard lock(links_mu_);
    if (auto it = heard_watch_.find(key_id); it != heard_watch_.end()) {
      ++it->second.heard;
      links_wake_.ring();
    }
  }
  // Called under the lock, so a removed listener is never called after its
  // removal returned; listeners do not wait.
  std::lock_guard lock(heard_listeners_mu_);
  for (const auto& [id, listener] : heard_listeners_) listener(key_id);
}

ReticulumTransport::HeardWatch::HeardWatch(ReticulumTransport& t, std::string_view key_id) : t_(t) {
  std::lock_guard lock(t_.links_mu_);
  entry_ = t_.heard_watch_.find(key_id);
  if (entry_ == t_.heard_watch_.end()) entry_ = t_.heard_watch_.emplace(std::string(key_id), HeardCount{}).first;
  ++entry_->second.watchers;
}

ReticulumTransport::HeardWatch::~HeardWatch() {
  std::lock_guard lock(t_.links_mu_);
  if (--entry_->second.watchers == 0) t_.heard_watch_.erase(entry_);
}

std::uint64_t ReticulumTransport::HeardWatch::heard() const {
  std::lock_guard lock(t_.links_mu_);
  return heard_locked();
}

std::uint64_t ReticulumTransport::HeardWatch::heard_locked() const { return entry_->second.heard; }

// --- lookups --------------------------------------------------------------

std::optional<std::string> ReticulumTransport::key_id_for_destination(const Hash16& destination_hash) const {
  std::lock_guard lock(cache_mu_);
  for (const auto& [key, entry] : announce_cache_) {
    if (entry.destination_hash == destination_hash) return key;
  }
  return std::nullopt;
}

std::optional<std::string> ReticulumTransport::key_id_for_identity(const Hash16& identity_hash) const {
  {
    std::lock_guard lock(cache_mu_);
    for (const auto& [key, entry] : announce_cache_) {
      if (entry.identity_hash == identity_hash) return key;
    }
  }
  if (deps_.peer_directory) return deps_.peer_directory->key_id_for_identity(identity_hash);
  return std::nullopt;
}

std::optional<AnnounceCacheEntry> ReticulumTransport::announce_entry(std::string_view key_id) const {
  std::lock_guard lock(cache_mu_);
  auto it = announce_cache_.find(std::string(key_id));
  if (it == announce_cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<InterfaceStats> ReticulumTransport::interface_stats(std::uint64_t handle) const {
  std::lock_guard lock(interfaces_mu_);
  if (handle >= interfaces_.size()) return std::nullopt;
  return interfaces_[handle];
}

std::size_t ReticulumTransport::interface_count() const {
  std::lock_guard lock(interfaces_mu_);
  return interfaces_.size();
}

std::optional<Bytes> ReticulumTransport::response(const Hash16& request_id) const {
  std::lock_guard lock(requests_mu_);
  auto it = responses_.find(request_id);
  if (it == responses_.end()) return std::nullopt;
  return it->second;
}

bool ReticulumTransport::request_timed_out(const Hash16& request_id) const {
  std::lock_guard lock(requests_mu_);
  return timed_out_requests_.contains(request_id);
}

std::vector<Hash16> ReticulumTransport::established_link_ids() const {
  std::lock_guard lock(links_mu_);
  return {established_links_.begin(), established_links_.end()};
}

bool ReticulumTransport::link_established(const Hash16& link_id) const {
  std::lock_guard lock(links_mu_);
  return established_links_.contains(link_id);
}

std::optional<std::uint64_t> ReticulumTransport::link_opened_at(const Hash16& link_id) const {
  std::lock_guard lock(links_mu_);
  auto it = link_opened_at_.find(link_id);
  if (it == link_opened_at_.end()) return std::nullopt;
  return it->second;
}

void ReticulumTransport::forget_link(const Hash16& link_id) {
  std::lock_guard lock(links_mu_);
  established_links_.erase(link_id);
  link_opened_at_.erase(link_id);
  link_up_since_.erase(link_id);
}

std::optional<Bytes> ReticulumTransport::take_response(const Hash16& request_id) {
  std::lock_guard lock(requests_mu_);
  auto it = responses_.find(request_id);
  if (it == responses_.end()) return std::nullopt;
  Bytes out = std::move(it->second);
  responses_.erase(it);
  return out;
}

bool ReticulumTransport::take_timed_out(const Hash16& request_id) {
  std::lock_guard lock(requests_mu_);
  return timed_out_requests_.erase(request_id) > 0;
}

}  // namespace orvim::edge::transport::reticulum
