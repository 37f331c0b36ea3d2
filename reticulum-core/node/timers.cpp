// The node's time-driven work: handle_timeout runs the transport jobs, then
// every link, channel, resource, request and management-announce timer in a
// fixed order; next_deadline computes the earliest time any of it is due.
//
// Links have a deadline index so that neither a received frame nor a timer
// tick walks every link:
//   1. link_deadline(l, now) is the earliest time any timer step below can
//      act on l (the steps' conditions are false before it), except the
//      checks of a stale link and of a channel, which see 3.
//   2. link_due_ holds, for every link, the earliest link_deadline read since
//      its timers last ran (so at most its deadline now); touched links
//      (touched_links_) are read again before the index is used. A link's
//      state changes only through link_mut or where the link is created,
//      which both mark it touched.
//   3. handle_timeout takes the links whose deadline has come out of the
//      index, adds every stale link and every link with a channel (whose
//      checks may act before their once-a-second deadline), and runs the
//      steps on those alone; each step collects the qualifying ids
//      (ascending) and then handles them one by one, so a link removed by
//      an earlier step is simply not found by a later one.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-core/resource/incoming.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::reticulum {

namespace {

bool rtt_pending(const Link& l) {
  return l.initiator && l.state == LinkState::Active && !l.rtt_confirmed && l.rtt_sent_at_ms.has_value();
}

std::uint64_t stale_grace_s(const Link& l) {
  if (!l.rtt_us) return 5;
  return static_cast<std::uint64_t>(4.0 * static_cast<double>(*l.rtt_us) / 1e6) + 5;
}

// The earliest time a timer step may act on the link (invariant 1). A stale
// link, and one with a channel, is looked at again every second.
std::optional<std::uint64_t> link_deadline(const Link& l, std::uint64_t now) {
  std::optional<std::uint64_t> best;
  auto offer = [&](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };
  const std::uint64_t now_s = now / 1000;
  if (l.phase.pending()) offer(sat_add(l.phase.at_ms, l.establishment_timeout_ms()));
  // Resends, and the give-up after the last one.
  if (rtt_pending(l) && l.rtt_attempts >= 1) offer(sat_add(*l.rtt_sent_at_ms, l.rtt_retry_interval_ms()));
  if (l.state == LinkState::Active) {
    if (l.initiator) {
      const std::uint64_t base = l.last_keepalive_s != 0 ? l.last_keepalive_s : l.activated_at_s.value_or(now_s);
      offer(sat_mul(sat_add(base, l.keepalive_s), 1000));
    }
    // Staleness needs more than stale_time_s whole seconds of silence, on
    // seconds truncated from the clock: the first moment that holds is the
    // start of the second after last_inbound_s + stale_time_s. A deadline
    // at that second's start would already be past at every wake-up within
    // it, and the driver would run the timers every millisecond for nothing.
    if (l.last_inbound_s != 0) offer(sat_mul(sat_add(sat_add(l.last_inbound_s, l.stale_time_s), 1), 1000));
  }
  if (l.state == LinkState::Stale || l.channel) offer(sat_add(now, 1000));
  const std::uint64_t rtt = l.rtt_estimate_ms();
  if (l.outgoing_resource)
    if (auto t = l.outgoing_resource->next_deadline_ms(rtt)) offer(*t);
  if (l.incoming_resource)
    if (auto t = l.incoming_resource->next_deadline_ms(rtt)) offer(*t);
  return best;
}

}  // namespace

void ProtocolNode::refresh_link_deadlines() const {
  if (touched_links_.empty()) return;
  const std::uint64_t now = now_ms();
  for (const LinkId& id : touched_links_) {
    const auto it = links_.find(id);
    const std::optional<std::uint64_t> due = it == links_.end() ? std::nullopt : link_deadline(it->second, now);
    if (it != links_.end() && (it->second.state == LinkState::Stale || it->second.channel)) {
      watched_links_.insert(id);
    } else {
      watched_links_.erase(id);
    }
    if (!due) {
      link_due_.erase(id);
      continue;
    }
    // Between two runs of its timers a link's deadline only moves earlier:
    // a channel's or a stale link's once-a-second look must not slide away
    // while traffic keeps touching the link, and waking for a deadline that
    // has since moved later costs one look at one link.
    auto [slot, added] = link_due_.try_emplace(id, *due);
    if (added || *due < slot->second) {
      slot->second = *due;
      link_deadline_heap_.push(*due, id);
    }
  }
  touched_links_.clear();
  // Entries of removed links and superseded times surface only at the top;
  // when they pile up the heap is built again from the live deadlines.
  if (link_deadline_heap_.size() > 2 * link_due_.size() + 64) {
    std::vector<std::pair<std::uint64_t, LinkId>> live;
    live.reserve(link_due_.size());
    for (const auto& [id, t] : link_due_) live.emplace_back(t, id);
    link_deadline_heap_.rebuild(std::move(live));
  }
}

std::vector<LinkId> ProtocolNode::take_due_links(std::uint64_t now) {
  refresh_link_deadlines();
  std::vector<LinkId> due;
  auto current = [&](const LinkId& id) -> std::optional<std::uint64_t> {
    const auto it = link_due_.find(id);
    return it == link_due_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  };
  for (;;) {
    const std::optional<std::uint64_t> t = link_deadline_heap_.earliest(current);
    if (!t || *t > now) break;
    const LinkId id = link_deadline_heap_.pop().second;
    link_due_.erase(id);
    due.push_back(id);
    mark_link_touched(id);
  }
  // A channel's retransmit and a stale link's close fall due between the
  // link's once-a-second re-checks; those links are looked at every time.
  for (const LinkId& id : watched_links_) {
    due.push_back(id);
    mark_link_touched(id);
  }
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  return due;
}

template <class Pred>
std::vector<LinkId> ProtocolNode::due_where(Pred pred) const {
  std::vector<LinkId> out;
  for (const LinkId& id : due_links_) {
    const auto it = links_.find(id);
    if (it != links_.end() && pred(it->second)) out.push_back(id);
  }
  return out;
}

NodeOutput ProtocolNode::handle_timeout() {
  const std::uint64_t now = now_ms();
  transport_->run_periodic_jobs();
  transport_->retry_discovery_path_requests(*rng_);
  due_links_ = take_due_links(now);
  timer_establishment(now);
  link_receipts_.expire(now, kLinkReceiptLifetimeMs);
  timer_rtt(now);
  timer_keepalive_and_stale(now);
  timer_channels(now);
  timer_resources(now);
  timer_requests(now);
  timer_management_announces(now);
  due_links_.clear();
  return collect_output();
}

void ProtocolNode::timer_establishment(std::uint64_t now) {
  auto& d = diag();
  const auto due = due_where([&](const Link& l) {
    return l.phase.pending() && sat_sub(now, l.phase.at_ms) > l.establishment_timeout_ms();
  });
  for (const LinkId& old_id : due) {
    Link* link = link_mut(old_id);
    auto retry = establishment_retries_.find(old_id);
    if (!link || !link->initiator || retry == establishment_retries_.end() || retry->second == 0) {
      d.log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> establishment timed out (no retries left)",
            old_id.hex());
      const bool initiator = link && link->initiator;
      const DestinationHash dest = link ? link->destination_hash : DestinationHash{};
      remove_link(old_id);
      on_link_closed(old_id, LinkCloseReason::Timeout, initiator, dest);
      continue;
    }
    const std::uint8_t left = static_cast<std::uint8_t>(retry->second - 1);
    const std::uint64_t t = now_ms();
    Link moved = std::move(links_.at(old_id));
    links_.erase(old_id);
    link_due_.erase(old_id);
    watched_links_.erase(old_id);
    const PathEntry* path = transport_->storage->get_path(moved.destination_hash);
    std::optional<Hash16> next_hop;
    if (path && path->hops > 1 && path->next_hop) next_hop = path->next_hop;
    std::optional<std::uint32_t> mtu;
    if (path) {
      auto m = transport_->interface_mtus.find(path->receiving_interface);
      if (m != transport_->interface_mtus.end()) mtu = m->second;
    }
    moved.regenerate_ephemeral_keys(*rng_);
    const Bytes request = moved.build_link_request(next_hop, path ? path->hops : moved.hops, mtu);
    moved.phase = LinkPhase::pending_outgoing(t);
    const LinkId new_id = moved.link_id;
    const DestinationHash dest = moved.destination_hash;
    d.log(DiagLevel::Debug, kTargetLinkManagement,
          "Link <{}> establishment timed out, retrying with fresh keys as <{}> ({} retries left)", old_id.hex(),
          new_id.hex(), left);
    links_.erase(new_id);
    links_.emplace(new_id, std::move(moved));
    mark_link_touched(new_id);
    transport_->local_destinations.erase(old_id.bytes);
    transport_->local_destinations.insert(new_id.bytes);
    establishment_retries_.erase(old_id);
    establishment_retries_[new_id] = left;
    bool found = false;
    for (auto& [app, cur] : reverse_link_aliases_) {
      if (cur == old_id) {
        cur = new_id;
        found = true;
      }
    }
    if (!found) reverse_link_aliases_[old_id] = new_id;
    LinkId app_id = old_id;
    if (auto a = link_aliases_.find(old_id); a != link_aliases_.end()) {
      app_id = a->second;
      link_aliases_.erase(a);
    }
    link_aliases_[new_id] = app_id;
    if (!transport_->send_to_destination(dest, request)) transport_->broadcast(request);
  }
}

void ProtocolNode::timer_rtt(std::uint64_t now) {
  auto& d = diag();
  const auto resend = due_where([&](const Link& l) {
    return rtt_pending(l) && l.rtt_attempts >= 1 && l.rtt_attempts < kMaxRttAttempts &&
           sat_sub(now, *l.rtt_sent_at_ms) >= l.rtt_retry_interval_ms();
  });
  for (const LinkId& id : resend) {
    Link* link = link_mut(id);
    if (!link) continue;
    const double rtt = link->rtt_us ? static_cast<double>(*link->rtt_us) / 1e6 : 0.5;
    auto pkt = link->build_rtt_packet(*rng_, rtt);
    if (!pkt) {
      d.log(DiagLevel::Warn, kTargetLinkManagement, "RTT retry build failed: {}",
            LinkError(LinkErrorKind::InvalidState).message());
      continue;
    }
    link->rtt_sent_at_ms = now;
    link->rtt_attempts = sat_inc(link->rtt_attempts);
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resending RTT on link <{}> (attempt {}/{})", id.hex(),
          link->rtt_attempts, kMaxRttAttempts);
    send_link_packet(id, std::move(*pkt));
  }
  const auto give_up = due_where([&](const Link& l) {
    return rtt_pending(l) && l.rtt_attempts >= kMaxRttAttempts &&
           sat_sub(now, *l.rtt_sent_at_ms) >= l.rtt_retry_interval_ms();
  });
  for (const LinkId& id : give_up) {
    Link* link = link_mut(id);
    if (!link) continue;
    d.log(DiagLevel::Warn, kTargetLinkManagement, "RTT delivery failed after {} attempts on link <{}>",
          kMaxRttAttempts, id.hex());
    const bool initiator = link->initiator;
    const DestinationHash dest = link->destination_hash;
    remove_link(id);
    on_link_closed(id, LinkCloseReason::Timeout, initiator, dest);
  }
}

void ProtocolNode::timer_keepalive_and_stale(std::uint64_t now) {
  auto& d = diag();
  const std::uint64_t now_s = now / 1000;
  auto keepalive_base = [](const Link& l) -> std::optional<std::uint64_t> {
    if (l.last_keepalive_s != 0) return l.last_keepalive_s;
    return l.activated_at_s;
  };
  const auto ka = due_where([&](const Link& l) {
    if (!l.initiator || l.state != LinkState::Active) return false;
    auto base = keepalive_base(l);
    return base && sat_sub(now_s, *base) >= l.keepalive_s;
  });
  for (const LinkId& id : ka) {
    Link* link = link_mut(id);
    if (!link) continue;
    auto pkt = link->build_keepalive_packet();
    if (!pkt) continue;
    d.log(DiagLevel::Trace, kTargetLinkManagement, "Sent keepalive on link <{}>", id.hex());
    link->last_keepalive_s = now_s;
    send_link_packet(id, std::move(*pkt));
  }
  const auto stale = due_where([&](const Link& l) {
    return l.state == LinkState::Active && l.last_inbound_s != 0 && sat_sub(now_s, l.last_inbound_s) > l.stale_time_s;
  });
  for (const LinkId& id : stale) {
    Link* link = link_mut(id);
    if (!link) continue;
    link->state = LinkState::Stale;
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> marked stale, no activity", id.hex());
    events_.emplace_back(node_event::LinkStale{id});
  }
  const auto close = due_where([&](const Link& l) {
    return l.state == LinkState::Stale && l.last_inbound_s != 0 &&
           sat_sub(now_s, l.last_inbound_s) > sat_add(l.stale_time_s, stale_grace_s(l));
  });
  for (const LinkId& id : close) {
    Link* link = link_mut(id);
    if (!link) continue;
    auto pkt = link->build_close_packet(*rng_);
    link->state = LinkState::Closed;
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Closing stale link <{}>", id.hex());
    if (pkt) send_link_packet(id, std::move(*pkt));
    const bool initiator = link->initiator;
    const DestinationHash dest = link->destination_hash;
    remove_link(id);
    on_link_closed(id, LinkCloseReason::Stale, initiator, dest);
  }
}

void ProtocolNode::timer_channels(std::uint64_t now) {
  auto& d = diag();
  const auto with_channel = due_where([](const Link& l) { return l.channel.has_value(); });
  for (const LinkId& id : with_channel) {
    Link* link = link_mut(id);
    if (!link || !link->channel) continue;
    const auto actions = link->channel->check_timeouts(now, link->rtt_estimate_ms(), &d);
    for (const auto& a : actions) {
      if (const auto* rt = std::get_if<ChannelRetransmitAction>(&a)) {
        d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: queuing channel retransmit",
                     [&] { return std::vector<DiagField>{{"seq", fmt::format("{}", rt->sequence)}}; });
        link = link_mut(id);
        if (!link) continue;
        auto pkt = link->build_data_packet(rt->envelope, PacketContext::Channel, *rng_);
        if (!pkt) continue;
        register_receipt(id, *pkt, rt->sequence, now);
        events_.emplace_back(node_event::ChannelRetransmit{id, rt->sequence, rt->tries});
        send_link_packet(id, std::move(*pkt));
      } else {
        d.log(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: channel teardown — closing link");
        link = link_mut(id);
        if (!link) break;
        auto pkt = link->build_close_packet(*rng_);
        link->state = LinkState::Closed;
        if (pkt) send_link_packet(id, std::move(*pkt));
        const bool initiator = link->initiator;
        const DestinationHash dest = link->destination_hash;
        remove_link(id);
        on_link_closed(id, LinkCloseReason::ChannelExhausted, initiator, dest);
        break;
      }
    }
  }
}

void ProtocolNode::timer_resources(std::uint64_t now) {
  const auto with_transfer =
      due_where([](const Link& l) { return l.outgoing_resource != nullptr || l.incoming_resource != nullptr; });
  for (const LinkId& id : with_transfer) {
    Link* link = link_mut(id);
    if (!link) continue;
    const std::uint64_t rtt = link->rtt_estimate_ms();
    if (link->outgoing_resource) {
      OutgoingTimeout t = link->outgoing_resource->check_timeout(now, rtt);
      switch (t.kind) {
        case OutgoingTimeoutKind::Idle: break;
        case OutgoingTimeoutKind::ResendAdvertisement:
          if (auto pkt = link->build_data_packet(t.data, PacketContext::ResourceAdv, *rng_)) send_link_packet(id, std::move(*pkt));
          break;
        case OutgoingTimeoutKind::QueryProof:
          if (auto proof = link->build_plain_proof_packet(t.data, PacketContext::ResourcePrf)) {
            const Hash32 h = Packet::hash(*proof);
            if (auto pkt = link->build_plain_data_packet(h, PacketContext::CacheRequest)) send_link_packet(id, std::move(*pkt));
          }
          break;
        case OutgoingTimeoutKind::Failed: {
          const Hash32 h = link->outgoing_resource->hash;
          link->clear_outgoing_resource();
          events_.emplace_back(node_event::ResourceFailed{id, h, ResourceError::Timeout, true});
          break;
        }
      }
    }
    link = link_mut(id);
    if (link && link->incoming_resource) {
      link->incoming_resource->set_diagnostics(&diag());
      IncomingTimeout t = link->incoming_resource->check_timeout(now, rtt);
      switch (t.kind) {
        case IncomingTimeoutKind::Idle: break;
        case IncomingTimeoutKind::Retry:
          if (auto pkt = link->build_data_packet(t.request, PacketContext::ResourceReq, *rng_))
            send_link_packet(id, std::move(*pkt));
          break;
        case IncomingTimeoutKind::Failed: {
          const Hash32 h = link->incoming_resource->hash;
          link->clear_incoming_resource();
          events_.emplace_back(node_event::ResourceFailed{id, h, ResourceError::Timeout, false});
          break;
        }
      }
    }
  }
}

void ProtocolNode::timer_requests(std::uint64_t now) {
  for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
    if (sat_add(it->second.requested_at_ms, it->second.timeout_ms) < now) {
      events_.emplace_back(node_event::RequestTimedOut{it->second.link_id, it->first});
      it = pending_requests_.erase(it);
    } else {
      ++it;
    }
  }
}

void ProtocolNode::timer_management_announces(std::uint64_t now) {
  if (!next_management_announce_ms_ || now < *next_management_announce_ms_) return;
  auto& d = diag();
  for (const auto& h : management_destinations_) {
    if (announce_filter_ && announce_filter_(h)) continue;
    auto it = destinations_.find(h);
    if (it == destinations_.end() || it->second.explicit_hash()) continue;
    auto pkt = it->second.announce(std::nullopt, *rng_, now);
    if (!pkt) {
      d.log(DiagLevel::Warn, kTargetNode, "Management announce failed for <{}>: {}", h.hex(), message(pkt.error()));
      continue;
    }
    auto raw = packet_pack_mtu(*pkt);
    if (!raw) {
      d.log(DiagLevel::Warn, kTargetNode, "Management announce pack failed for <{}>", h.hex());
      continue;
    }
    transport_->storage->cache_announce(h, *raw);
    transport_->broadcast(*raw);
    d.log(DiagLevel::Debug, kTargetNode, "Management announce sent for <{}>", h.hex());
    store_ratchets_after_announce(it->second, h, now);
  }
  next_management_announce_ms_ = sat_add(now, kManagementAnnounceIntervalMs);
}

std::optional<std::uint64_t> ProtocolNode::next_deadline() const {
  std::optional<std::uint64_t> best = transport_->next_deadline();
  auto offer = [&](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };
  refresh_link_deadlines();
  const auto links_earliest = link_deadline_heap_.earliest([&](const LinkId& id) -> std::optional<std::uint64_t> {
    const auto it = link_due_.find(id);
    return it == link_due_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  });
  if (links_earliest) offer(*links_earliest);
  if (auto earliest = link_receipts_.earliest_sent_at()) offer(sat_add(*earliest, kLinkReceiptLifetimeMs));
  for (const auto& [_, r] : pending_requests_) offer(sat_add(r.requested_at_ms, r.timeout_ms));
  if (next_management_announce_ms_) offer(*next_management_announce_ms_);
  return best;
}

}  // namespace orvim::reticulum
