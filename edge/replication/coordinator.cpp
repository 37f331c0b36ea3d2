// The anti-entropy session of one (peer, kind).
#include "edge/replication/coordinator.hpp"

#include <algorithm>
#include <set>

namespace orvim::edge::replication {

bool InboundQueue::try_put(InboundItem item) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(item));
  cv_.notify_one();
  return true;
}

void InboundQueue::force_put(InboundItem item) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (items_.size() >= capacity_) items_.pop_front();
  items_.push_back(std::move(item));
  cv_.notify_one();
}

InboundQueue::Wait InboundQueue::take_until(std::chrono::steady_clock::time_point deadline, InboundItem& out,
                                            const std::atomic<bool>* cancel) {
  std::unique_lock lock(mu_);
  while (items_.empty()) {
    if (closed_ || (cancel && cancel->load(std::memory_order_acquire))) return Wait::Closed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::TimedOut;
    // The flag has no condition variable: look at it every 100 ms.
    cv_.wait_until(lock, cancel ? std::min(deadline, now + std::chrono::milliseconds(100)) : deadline);
  }
  out = std::move(items_.front());
  items_.pop_front();
  return Wait::Item;
}

void InboundQueue::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

void InboundQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

ReplicationCoordinator::ReplicationCoordinator(std::string peer_key_id, EnvelopeKind kind, Role role,
                                               std::shared_ptr<EdgeTransport> transport,
                                               std::shared_ptr<ReplicationReader> reader,
                                               std::shared_ptr<ReplicationWriter> writer, bool compact_summaries,
                                               bool economical_asks)
    : peer_key_id_(std::move(peer_key_id)),
      kind_(kind),
      role_(role),
      transport_(std::move(transport)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      compact_(compact_summaries),
      economical_(economical_asks) {}

void ReplicationCoordinator::set_round_active(bool active) {
  std::lock_guard lock(flag_mu_);
  round_active_ = active;
}

bool ReplicationCoordinator::round_active() const {
  std::lock_guard lock(flag_mu_);
  return round_active_;
}

bool ReplicationCoordinator::settled_by_peer_within(std::chrono::milliseconds window) {
  // Skipping a tick is part of the compact exchange: an edge that runs the
  // plain exchange opens a round on every tick, whatever its peers speak.
  if (!compact_) return false;
  std::lock_guard lock(session_mu_);
  if (!settled_at_ || std::chrono::steady_clock::now() - *settled_at_ > window) return false;
  if (retry_due()) return false;
  return refs_digest(reader_->refs_for(kind_, peer_key_id_)) == settled_digest_;
}

bool ReplicationCoordinator::has_local_refs() const {
  std::lock_guard lock(session_mu_);
  return local_refs_.has_value();
}

std::size_t ReplicationCoordinator::refused_count() const {
  std::lock_guard lock(session_mu_);
  return refused_.size();
}

void ReplicationCoordinator::judge_delivery(bool admitted_any) {
  // Caller holds session_mu_.
  if (!economical_) {
    forget_exchange();
    return;
  }
  if (!split_seen_ && !asked_.empty()) {
    std::vector<Hash32> missing;
    for (const auto& h : asked_)
      if (!reader_->holds(kind_, h)) missing.push_back(h);
    if (!missing.empty()) {
      (void)reader_->refs(kind_);  // records stored just now count once listed
      for (const auto& h : missing)
        if (!reader_->holds(kind_, h)) refused_.insert(h);
    }
  }
  // Only a retry tells whether waiting helps: one that lets something in
  // brings the turn back to the start, one that does not doubles it. Records
  // new to this side getting in say nothing about the refused ones.
  if (retrying_) retry_every_ = admitted_any ? kRefusedRetryFirst : std::min(retry_every_ * 2, kRefusedRetryMost);
  if (!refused_.empty() && retry_at_ <= rounds_) retry_at_ = rounds_ + retry_every_;
  forget_exchange();
}

void ReplicationCoordinator::forget_exchange() {
  asked_.clear();
  split_seen_ = false;
  retrying_ = false;
}

StepOutcome ReplicationCoordinator::step(const CoordinatorInput& input) {
  std::lock_guard lock(session_mu_);
  if (input.start_round) {
    ++rounds_;
    forget_exchange();
    auto refs = reader_->refs_for(kind_, peer_key_id_);
    local_refs_ = refs;
    // Compact only when we hold the peer's refs in full, and no refused
    // records are due again (their retry needs the peer's full summary):
    // otherwise the peer could only answer with its full summary, so ours
    // goes first and the exchange starts as it would without compaction.
    sent_compact_ = compact_ && peer_known_ && !retry_due();
    if (sent_compact_)
      return {StepOutcome::Kind::Send,
              {ReplicationMessage::compact_summary(kind_, exchange_digest(refs_digest(refs), *peer_known_))}};
    return {StepOutcome::Kind::Send, {ReplicationMessage::summary(kind_, std::move(refs))}};
  }
  return handle(input.message, role_);
}

StepOutcome ReplicationCoordinator::answer(const ReplicationMessage& message) {
  std::lock_guard lock(session_mu_);
  return handle(message, Role::Responder);
}

std::vector<ReplicationMessage> ReplicationCoordinator::deliver_batches(EnvelopeKind kind, std::vector<Bytes> records,
                                                                        std::size_t max_frame, std::size_t max_parts) {
  std::vector<ReplicationMessage> out;
  // Room for the marker of a non-final part, so closing a part never
  // pushes it over the limit.
  const std::size_t base = encoded_frame_size(ReplicationMessage::deliver(kind, {}, true));
  std::vector<Bytes> part;
  std::size_t size = base;
  for (auto& r : records) {
    const std::size_t add = encoded_envelope_size(r);
    if (base + add > max_frame) continue;  // can never travel
    if (size + add > max_frame && !part.empty()) {
      if (out.size() + 1 >= std::max<std::size_t>(max_parts, 1)) break;  // the rest waits for a later round
      out.push_back(ReplicationMessage::deliver(kind, std::move(part), true));
      part.clear();
      size = base;
    }
    size += add;
    part.push_back(std::move(r));
  }
  out.push_back(ReplicationMessage::deliver(kind, std::move(part), false));
  return out;
}

StepOutcome ReplicationCoordinator::handle(const ReplicationMessage& m, Role effective) {
  if (m.kind != kind_) return {StepOutcome::Kind::Refused, {}};
  switch (m.type) {
    case MessageType::Summary: {
      if (effective == Role::Responder) ++rounds_;
      if (m.is_compact_summary()) {
        forget_exchange();
        auto mine = reader_->refs_for(kind_, peer_key_id_);
        // Both sides hold what the other offers: nothing to exchange.
        const Hash32 mine_digest = refs_digest(mine);
        if (!retry_due() && peer_known_ && *m.digest == exchange_digest(*peer_known_, mine_digest)) {
          settled_at_ = std::chrono::steady_clock::now();
          settled_digest_ = mine_digest;
          return {StepOutcome::Kind::Send, {ReplicationMessage::deliver(kind_, {})}};
        }
        local_refs_ = mine;
        return {StepOutcome::Kind::Send, {ReplicationMessage::summary(kind_, std::move(mine))}};
      }
      // Refused records wait for their turn, which lets them all through.
      if (retry_due()) {
        refused_.clear();
        retrying_ = true;
      }
      auto missing = [&] {
        std::vector<Hash32> w;
        for (const auto& r : m.refs)
          if (!refused_.contains(r.envelope_hash) && !reader_->holds(kind_, r.envelope_hash))
            w.push_back(r.envelope_hash);
        return w;
      };
      std::vector<Hash32> want;
      if (economical_) {
        want = missing();
        // Records stored here since the last listing count as held only once
        // listed: list afresh before asking for anything.
        if (!want.empty()) {
          (void)reader_->refs(kind_);
          want = missing();
        }
      } else {
        std::set<Hash32> listed;
        for (const auto& r : reader_->refs(kind_)) listed.insert(r.envelope_hash);
        for (const auto& r : m.refs)
          if (!listed.contains(r.envelope_hash)) want.push_back(r.envelope_hash);
      }
      // Holding all the peer offers, we can tell it so next time.
      if (want.empty()) peer_known_ = refs_digest(m.refs);
      asked_ = std::set<Hash32>(want.begin(), want.end());
      split_seen_ = false;
      std::vector<ReplicationMessage> answer;
      if ((effective == Role::Responder && !local_refs_) || sent_compact_) {
        auto mine = reader_->refs_for(kind_, peer_key_id_);
        local_refs_ = mine;
        sent_compact_ = false;
        answer.push_back(ReplicationMessage::summary(kind_, std::move(mine)));
      }
      answer.push_back(ReplicationMessage::diff(kind_, std::move(want)));
      return {StepOutcome::Kind::Send, std::move(answer)};
    }
    case MessageType::Diff:
    case MessageType::Fetch: {
      std::vector<Bytes> found;
      for (const auto& h : m.want)
        if (auto bytes = reader_->envelope_for(kind_, h, peer_key_id_)) found.push_back(std::move(*bytes));
      return {StepOutcome::Kind::Send, deliver_batches(kind_, std::move(found))};
    }
    case MessageType::Deliver: {
      bool admitted_any = false;
      {
        std::lock_guard wlock(writer_mu_);
        for (const auto& e : m.envelopes) admitted_any = writer_->apply(kind_, e) || admitted_any;
      }
      // A part of a split answer: the exchange goes on with the next part.
      if (m.more) {
        split_seen_ = true;
        if (retrying_ && admitted_any) retry_every_ = kRefusedRetryFirst;
        return {StepOutcome::Kind::Send, {}};
      }
      judge_delivery(admitted_any);
      local_refs_.reset();
      sent_compact_ = false;
      return {StepOutcome::Kind::Applied, {}};
    }
  }
  return {StepOutcome::Kind::Refused, {}};
}

}  // namespace orvim::edge::replication
