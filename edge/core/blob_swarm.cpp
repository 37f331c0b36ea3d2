// The blob swarm scheduler and its chunk requests.
#include "edge/core/blob_swarm.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "edge/core/bounded_queue.hpp"
#include "edge/core/edge.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge {

namespace {

using Clock = std::chrono::steady_clock;

class MemorySubstrate final : public ChunkSubstrate {
 public:
  Result<Verdict, std::string> verify_and_store(const Sha256Digest&, const Sha256Digest& chunk,
                                                ByteSpan bytes) override {
    auto d = crypto::sha256(bytes);
    if (std::equal(d.begin(), d.end(), chunk.begin())) return Verdict{};
    return Verdict{Verdict::Kind::Mismatch, "chunk bytes do not hash to " + hex_encode(chunk)};
  }
  Result<void, std::string> finalize(const Sha256Digest&) override { return {}; }
};

struct Outcome {
  std::string holder;
  Sha256Digest chunk{};
  Clock::time_point started;
  enum class Kind : std::uint8_t { Body, Miss, Failed, TimedOut } kind = Kind::Failed;
  Bytes bytes;
  std::string text;
  // The holder did not answer: the request could not be sent or its wait
  // ran out. A request ended because another one for the same chunk took
  // its place says nothing about the holder.
  bool unanswered = false;
};

// The results channel holds 64 outcomes; a request that finds it full waits
// for room (the scheduler drains it), so a fetch's memory does not grow
// with its holders' speed.
constexpr std::size_t kResultsCapacity = 64;

// What a fetch shares with its chunk requests. Its end (any return of the
// scheduler) closes the channel and the answer slots of the requests still
// waiting, so those end at once instead of sitting out their timeout on a
// worker of the edge's bounded pool.
struct FetchShared {
  BoundedQueue<Outcome> results{kResultsCapacity};
  std::mutex mu;
  bool ended = false;                                   // guarded by mu
  std::set<std::shared_ptr<ChunkAnswerSlot>> waiting;  // guarded by mu

  void end() {
    std::vector<std::shared_ptr<ChunkAnswerSlot>> slots;
    {
      std::lock_guard lock(mu);
      ended = true;
      slots.assign(waiting.begin(), waiting.end());
      waiting.clear();
    }
    results.close();
    for (const auto& slot : slots) {
      std::lock_guard lock(slot->mu);
      slot->closed = true;
      slot->cv.notify_all();
    }
  }
};

// Every request reports exactly once: from the request, or, when the task
// is dropped unrun (the edge stopping), from the destructor of its last copy.
class Report {
 public:
  Report(std::shared_ptr<FetchShared> fetch, Outcome pending) : fetch_(std::move(fetch)), out_(std::move(pending)) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() {
    if (done_) return;
    out_.kind = Outcome::Kind::Failed;
    out_.text = "config error: fetch_blob_chunk not run: the edge is stopping";
    (void)fetch_->results.push(std::move(out_));
  }
  void send(Outcome o) {
    done_ = true;
    (void)fetch_->results.push(std::move(o));
  }
  // The caller reports this request itself.
  void suppress() { done_ = true; }
  const std::shared_ptr<FetchShared>& fetch() const { return fetch_; }

 private:
  std::shared_ptr<FetchShared> fetch_;
  Outcome out_;
  bool done_ = false;
};

struct Holder {
  std::string key_id;
  std::optional<double> rtt_secs;
  std::uint32_t in_flight = 0;
  std::uint32_t failures = 0;
  // Requests in a row it left unanswered, since its last answer.
  std::uint32_t unanswered = 0;
  bool excluded = false;
};

void fetch_blob_chunk(const std::shared_ptr<Edge>& edge, std::chrono::milliseconds timeout, std::string holder,
                      Sha256Digest blob, Sha256Digest chunk, Report& report) {
  Outcome out{holder, chunk, Clock::now()};
  const std::string blob_hex = hex_encode(blob), chunk_hex = hex_encode(chunk);
  const auto& fetch = report.fetch();
  auto slot = edge->register_chunk_request(blob_hex, chunk_hex, holder);
  {
    std::lock_guard lock(fetch->mu);
    if (fetch->ended) {
      edge->forget_chunk_request(blob_hex, chunk_hex, holder, slot);
      report.suppress();  // nobody reads it any more
      return;
    }
    fetch->waiting.insert(slot);
  }
  const auto done_waiting = [&] {
    std::lock_guard lock(fetch->mu);
    fetch->waiting.erase(slot);
  };
  // Anything but delivery fails at once; a request the transport only
  // parked for later cannot be answered in this fetch either.
  auto sent = edge->send(holder, BlobChunkFetchBody{blob_hex, chunk_hex, std::nullopt});
  if (!is_delivered(sent)) {
    edge->forget_chunk_request(blob_hex, chunk_hex, holder, slot);
    done_waiting();
    out.text = sent.display();
    out.unanswered = true;
    report.send(std::move(out));
    return;
  }
  std::unique_lock lock(slot->mu);
  const bool answered = slot->cv.wait_for(lock, timeout, [&] { return slot->done || slot->closed; });
  if (!answered) {
    lock.unlock();
    edge->forget_chunk_request(blob_hex, chunk_hex, holder, slot);
    out.kind = Outcome::Kind::TimedOut;
    out.unanswered = true;
    out.text = "config error: fetch_blob_chunk timeout after " +
               compact_duration_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count())));
  } else if (!slot->done) {
    lock.unlock();
    edge->forget_chunk_request(blob_hex, chunk_hex, holder, slot);
    out.text = "config error: fetch_blob_chunk channel closed before response";
  } else if (slot->is_body) {
    out.kind = Outcome::Kind::Body;
    out.bytes = std::move(slot->bytes);
  } else {
    out.kind = Outcome::Kind::Miss;
    out.text = slot->reason;
  }
  if (lock.owns_lock()) lock.unlock();
  done_waiting();
  report.send(std::move(out));
}

}  // namespace

std::shared_ptr<ChunkSubstrate> make_memory_chunk_substrate() { return std::make_shared<MemorySubstrate>(); }

std::string SwarmError::display() const {
  switch (kind) {
    case Kind::NoHolders:
      return fmt::format("no holders registered for blob {}", blob_hex);
    case Kind::ManifestFetchFailed:
      return fmt::format("manifest fetch failed for blob {}: {}", blob_hex, detail);
    case Kind::ChunkUnreachable:
      return fmt::format("no holders left for chunk {} (blob {})", detail, blob_hex);
    case Kind::Substrate:
      return fmt::format("substrate error during chunk verify-and-store: {}", detail);
    case Kind::GoneFederationWide:
      return fmt::format("blob {} withdrawn or revoked federation-wide", blob_hex);
    case Kind::InvalidManifest:
      return fmt::format("invalid manifest for blob {}: {}", blob_hex, detail);
  }
  return {};
}

std::string_view SwarmError::code() const {
  static constexpr std::string_view kCodes[] = {"no_holders",           "manifest_fetch",      "chunk_unreachable",
                                                "substrate",            "gone_federation_wide", "invalid_manifest"};
  return kCodes[static_cast<std::size_t>(kind)];
}

Result<Bytes, SwarmError> fetch_blob_swarm(const SwarmConfig& config, const Sha256Digest& blob,
                                           const std::vector<ManifestChunk>& manifest, std::uint64_t total_size,
                                           const std::vector<std::string>& holder_ids) {
  const std::string blob_hex = hex_encode(blob);
  const auto fail = [&](SwarmError::Kind k, std::string detail = {}) {
    return unexpected(SwarmError{k, blob_hex, std::move(detail)});
  };
  if (manifest.empty()) return fail(SwarmError::Kind::InvalidManifest, "manifest has zero chunks");
  // Summed wide: sizes that pass 2^64 must not wrap onto the total.
  __extension__ using Wide = unsigned __int128;
  Wide sum = 0;
  for (const auto& c : manifest) sum += c.size;
  if (sum != total_size) {
    return fail(SwarmError::Kind::InvalidManifest,
                fmt::format("chunk sizes sum to {} but manifest total_size is {}", sum, total_size));
  }
  if (holder_ids.empty()) return fail(SwarmError::Kind::NoHolders);

  std::vector<Holder> holders;
  for (const auto& id : holder_ids) {
    if (std::none_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.key_id == id; })) {
      holders.push_back(Holder{id});
    }
  }
  std::deque<Sha256Digest> pending;
  for (const auto& c : manifest) pending.push_back(c.sha256);
  const std::size_t distinct_chunks = std::set<Sha256Digest>(pending.begin(), pending.end()).size();
  std::map<Sha256Digest, Bytes> received;
  std::map<Sha256Digest, std::uint32_t> attempts;
  std::map<Sha256Digest, std::uint32_t> chunk_in_flight;
  auto shared = std::make_shared<FetchShared>();
  struct EndFetch {
    FetchShared& f;
    ~EndFetch() { f.end(); }
  } end_fetch{*shared};
  // Outcomes of requests the edge would not take (it is stopping), read
  // before the channel: the scheduler cannot wait on itself for room.
  std::deque<Outcome> refused;
  std::size_t in_flight = 0;

  const auto eligible = [&](const Holder& h) { return !h.excluded && h.in_flight < config.max_in_flight_per_holder; };
  const auto choose = [&]() -> Holder* {
    Holder* best = nullptr;
    for (auto& h : holders) {
      if (!eligible(h)) continue;
      if (!h.rtt_secs) return &h;
      if (!best || *h.rtt_secs < *best->rtt_secs) best = &h;
    }
    return best;
  };
  const auto spawn = [&](Holder& h, const Sha256Digest& chunk) {
    ++h.in_flight;
    ++in_flight;
    ++attempts[chunk];
    ++chunk_in_flight[chunk];
    auto report = std::make_shared<Report>(shared, Outcome{h.key_id, chunk, Clock::now()});
    const bool taken = config.edge->spawn_chunk_request(
        [weak = std::weak_ptr<Edge>(config.edge), timeout = config.chunk_timeout, holder = h.key_id, blob, chunk,
         report] {
          if (auto edge = weak.lock()) fetch_blob_chunk(edge, timeout, holder, blob, chunk, *report);
        });
    if (!taken) {
      report->suppress();
      Outcome o{h.key_id, chunk, Clock::now()};
      o.text = "config error: fetch_blob_chunk not run: the edge is stopping";
      refused.push_back(std::move(o));
    }
  };
  const auto sample = [&](Holder& h, double secs) {
    h.rtt_secs = h.rtt_secs ? config.rtt_alpha * secs + (1 - config.rtt_alpha) * *h.rtt_secs : secs;
  };
  const auto requeue_or_give_up = [&](const Sha256Digest& chunk, bool front) -> bool {
    if (received.contains(chunk)) return true;
    if (attempts[chunk] >= config.max_attempts_per_chunk) return false;
    if (std::find(pending.begin(), pending.end(), chunk) == pending.end()) {
      front ? pending.push_front(chunk) : pending.push_back(chunk);
    }
    return true;
  };
  // Another request (an endgame duplicate) may still bring the chunk.
  const auto has_live_request = [&](const Sha256Digest& chunk) { return chunk_in_flight[chunk] > 0; };

  for (;;) {
    while (!pending.empty()) {
      Holder* h = choose();
      if (!h) break;
      const Sha256Digest chunk = pending.front();
      pending.pop_front();
      spawn(*h, chunk);
    }
    if (pending.size() + in_flight >= 1 && pending.size() + in_flight <= config.endgame_threshold) {
      std::set<Sha256Digest> duplicated;  // a digest the manifest lists twice gets one duplicate
      for (const auto& c : manifest) {
        if (received.contains(c.sha256) || attempts[c.sha256] >= config.max_attempts_per_chunk) continue;
        if (!duplicated.insert(c.sha256).second) continue;
        auto it = std::find_if(holders.begin(), holders.end(), eligible);
        if (it != holders.end()) spawn(*it, c.sha256);
      }
    }
    if (in_flight == 0 && pending.empty()) break;
    // Every chunk is in: the requests still out (endgame duplicates, or the
    // first requests to a holder that went dark) can bring nothing this
    // fetch needs. Waiting for them would hold the blob back for as long as
    // a send to a vanished peer waits (30 s and more on the mesh, each in
    // turn), which is what the endgame is there to avoid; the fetch's end
    // closes their waits and their outcomes are dropped.
    if (received.size() == distinct_chunks) break;
    if (in_flight == 0) return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(pending.front()));

    Outcome o;
    if (!refused.empty()) {
      o = std::move(refused.front());
      refused.pop_front();
    } else {
      auto next = shared->results.pop();
      if (!next) return fail(SwarmError::Kind::Substrate, "scheduler channel closed unexpectedly");
      o = std::move(*next);
    }
    auto h = std::find_if(holders.begin(), holders.end(), [&](const Holder& x) { return x.key_id == o.holder; });
    if (h->in_flight) --h->in_flight;
    --in_flight;
    --chunk_in_flight[o.chunk];
    const double timeout_secs = std::chrono::duration<double>(config.chunk_timeout).count();
    switch (o.kind) {
      case Outcome::Kind::TimedOut:
      case Outcome::Kind::Failed:
        sample(*h, timeout_secs);
        if (o.unanswered && h->unanswered != std::numeric_limits<std::uint32_t>::max()) ++h->unanswered;
        if (!requeue_or_give_up(o.chunk, false) && !has_live_request(o.chunk)) {
          return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(o.chunk));
        }
        // The attempts per chunk bound one chunk's requests, but a failed
        // chunk goes to the back of the queue, so with silent holders every
        // other chunk is tried as often before any runs out: a blob of many
        // chunks would take chunks x attempts x the send's own wait (30 s
        // and more on the mesh) to fail. Once every holder still in the
        // fetch has left that many requests in a row unanswered, nobody is
        // answering, and the fetch ends.
        if (std::ranges::all_of(holders, [&](const Holder& x) {
              return x.excluded || x.unanswered >= config.max_attempts_per_chunk;
            })) {
          return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(o.chunk));
        }
        break;
      case Outcome::Kind::Miss:
        h->unanswered = 0;
        if (o.text.find("Withdrawn") != std::string::npos || o.text.find("Revoked") != std::string::npos) {
          return fail(SwarmError::Kind::GoneFederationWide);
        }
        if (o.text.find("PolicyDenied") != std::string::npos || o.text.find("DiskPressure") != std::string::npos) {
          h->excluded = true;
        }
        if (!requeue_or_give_up(o.chunk, false) && !has_live_request(o.chunk)) {
          return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(o.chunk));
        }
        break;
      case Outcome::Kind::Body: {
        h->unanswered = 0;
        sample(*h, std::chrono::duration<double>(Clock::now() - o.started).count());
        if (received.contains(o.chunk)) break;
        auto stored = config.substrate->verify_and_store(blob, o.chunk, o.bytes);
        if (!stored) return fail(SwarmError::Kind::Substrate, stored.error());
        if (stored->kind == ChunkSubstrate::Verdict::Kind::Accepted) {
          // A copy still queued (after a failed request for it) must not be
          // fetched again, nor be named unreachable once no holder is left.
          received.emplace(o.chunk, std::move(o.bytes));
          pending.erase(std::remove(pending.begin(), pending.end(), o.chunk), pending.end());
          break;
        }
        if (h->failures != std::numeric_limits<std::uint32_t>::max()) ++h->failures;
        if (h->failures >= config.dishonest_threshold) h->excluded = true;
        if (!requeue_or_give_up(o.chunk, true) && !has_live_request(o.chunk)) {
          return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(o.chunk));
        }
        break;
      }
    }
    if (!pending.empty() && in_flight == 0 && !choose()) {
      return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(pending.front()));
    }
  }

  if (auto f = config.substrate->finalize(blob); !f) return fail(SwarmError::Kind::Substrate, "finalize: " + f.error());
  // The buffer is reserved once, at the length of the bytes received: that
  // is the declared total when the manifest is honest, but the sizes are
  // only the caller's word, and a total beyond memory must not fail the
  // allocation of a blob that is in hand.
  std::size_t length = 0;
  for (const auto& c : manifest) {
    auto it = received.find(c.sha256);
    if (it == received.end()) return fail(SwarmError::Kind::ChunkUnreachable, hex_encode(c.sha256));
    length += it->second.size();
  }
  Bytes out;
  out.reserve(length);
  for (const auto& c : manifest) {
    const Bytes& bytes = received.at(c.sha256);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The chunks were each checked; the whole must also be the blob asked for,
  // or a manifest naming other chunks would hand back other bytes as it.
  const auto whole = crypto::sha256(out);
  if (!std::equal(whole.begin(), whole.end(), blob.begin())) {
    return fail(SwarmError::Kind::InvalidManifest,
                fmt::format("chunks assemble to sha256 {}, not the blob digest", hex_encode(whole)));
  }
  return out;
}

}  // namespace orvim::edge
