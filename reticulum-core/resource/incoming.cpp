// Incoming resource transfer; see incoming.hpp.
#include "reticulum-core/resource/incoming.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <functional>

#include <fmt/format.h>

#include "base/secret.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-core/constants.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/link/link.hpp"
#include "reticulum-core/resource/bzip2.hpp"

namespace orvim::reticulum {

namespace {

// Receives one resource: the advertisement sizes the part and hash tables, arriving parts are
// matched by map hash, and build_request composes the request that follows a finished window, a
// hashmap update or a timeout. Once the last part is in, the status moves from Transferring to
// Assembling, which assemble requires; finish then checks the resource hash and stores what
// build_proof needs. Large transfers can be decrypted while they arrive, through the mutex-guarded
// Opening. The caller supplies the time and sends the returned bytes. The limit here makes the
// sixteenth timeout in a row fatal.
constexpr std::uint64_t kMaxRetries = 16;
// Below this transfer size the checks are cheaper on the caller alone than
// handed out to the host's task runner.
constexpr std::size_t kSpreadFrom = 64 * 1024;

}  // namespace

// Returns the new transfer together with its first request, which the caller has to send.
Result<std::pair<IncomingResource, Bytes>, ResourceError> IncomingResource::from_advertisement(
    const ResourceAdvertisement& adv, std::uint64_t link_mdu, std::uint64_t part_size, std::uint64_t now_ms,
    std::uint64_t max_resource_size, const Diagnostics* diag) {
  // Both declared sizes bound what the peer can make this node allocate.
  if (adv.transfer_size > max_resource_size || adv.data_size > max_resource_size)
    return unexpected(resource_error::TooLarge);
  // A part size of 0 skips the check and with it the division.
  if (part_size > 0) {
    // Rounds up: 1000 bytes in parts of 464 allow (1000 + 463) / 464 = 3 parts. An empty transfer
    // may still declare one.
    const std::uint64_t most = std::max<std::uint64_t>((adv.transfer_size + part_size - 1) / part_size, 1);
    if (adv.part_count > most) return unexpected(ResourceError::InvalidAdvertisement);
  }
  IncomingResource r;
  r.diag_ = diag;
  const std::size_t n = adv.part_count;
  r.hashmap.assign(n, std::nullopt);
  // Surplus hashes and a trailing fragment of fewer than four bytes are ignored. With 300 parts
  // and a 296-byte hashmap, 74 entries are known and the rest wait for hashmap updates.
  const std::size_t known = std::min<std::size_t>(n, adv.hashmap.size() / kMapHashLen);
  for (std::size_t i = 0; i < known; ++i) {
    MapHash m{};
    std::memcpy(m.data(), adv.hashmap.data() + i * kMapHashLen, kMapHashLen);
    r.hashmap[i] = m;
  }
  r.hashmap_height = known;
  r.parts.assign(n, std::nullopt);
  r.hash = adv.hash;
  r.data_hash = adv.data_hash;
  r.transfer_size = adv.transfer_size;
  r.data_size = adv.data_size;
  r.random_hash = adv.random_hash;
  r.part_count = adv.part_count;
  r.segment_index = adv.segment_index;
  r.total_segments = adv.total_segments;
  r.encrypted = adv.flags & resource_flags::Encrypted;
  r.compressed = adv.flags & resource_flags::Compressed;
  r.split = adv.flags & resource_flags::Split;
  r.is_request = adv.flags & resource_flags::IsRequest;
  r.is_response = adv.flags & resource_flags::IsResponse;
  r.has_metadata = adv.flags & resource_flags::HasMetadata;
  r.request_id = adv.request_id;
  r.last_activity_ms = now_ms;
  r.mdu = link_mdu;
  r.sdu = part_size;
  r.max_resource_size = max_resource_size;
  r.status = ResourceStatus::Transferring;
  // Has to follow the assignments above: the request is built from the hash, the part count and
  // the hashmap.
  Bytes req = r.build_request();
  r.request_sent_at_ms = now_ms;
  return std::pair<IncomingResource, Bytes>{std::move(r), std::move(req)};
}

// The state of opening the parts while they arrive, shared with the jobs
// that feed it (a job may outlive the resource: a cancelled transfer).
struct IncomingResource::Opening {
  // The callback captures `this`, so the object must stay at one address; it is created by
  // make_shared and shared by pointer. For a compressed body nothing is hashed here, as the
  // resource hash covers the decompressed data.
  Opening(ByteSpan key, std::size_t expected, bool hash_data)
      : reader(key, 4, expected, [this, hash_data](ByteSpan run) {
          if (hash_data) over_data.update(run);
        }) {}

  // Feeds the queued parts until none is left; the lock is held on entry
  // and on return, not while feeding.
  void drain(std::unique_lock<std::mutex>& l) {
    // `active` stays true while the lock is released for feeding, which keeps a second thread from
    // feeding the reader and mixing up the order of the parts.
    active = true;
    while (!queue.empty()) {
      Bytes part = std::move(queue.front());
      queue.pop_front();
      // Feeding without the lock lets the receiving side queue further parts meanwhile.
      l.unlock();
      reader.feed(part);
      // Frees the part's memory before the lock is taken again.
      part = Bytes();
      l.lock();
    }
    active = false;
    idle.notify_all();
  }

  // Guards the queue and both flags. The reader and the running hash are used outside it, by
  // whoever has set `active`.
  std::mutex mu;
  std::condition_variable idle;  // `active` went false
  std::deque<Bytes> queue;       // handed over, not yet fed
  bool scheduled = false;        // a job is posted and has not started
  bool active = false;           // someone is feeding
  crypto::Sha256 over_data;      // the data after the random prefix (uncompressed bodies)
  // Declared after over_data, so the hash its callback updates is built before it and destroyed
  // after it.
  TokenReader reader;
};

// Must be called before the first part arrives. When a condition fails nothing is set up, and
// assemble decrypts the stored parts at the end instead.
void IncomingResource::open_while_receiving(const Link& link, TaskRunner* runner) {
  if (runner == nullptr || !link.derived_key || transfer_size < kSpreadFrom || received_count_ > 0) return;
  opening_ = std::make_shared<Opening>(link.derived_key->view(), static_cast<std::size_t>(transfer_size), !compressed);
  opening_runner_ = runner;
}

// The cipher needs the parts in order, so this stops at the first gap. If parts arrive as 0, 2, 1,
// the first call queues 0, the second nothing and the third both 1 and 2.
void IncomingResource::hand_over_consecutive() {
  if (!opening_) return;
  bool post = false;
  {
    std::lock_guard l(opening_->mu);
    for (; handed_over_ < part_count && parts[handed_over_]; ++handed_over_) {
      // The bytes move out but the slot stays engaged with an empty buffer, because place and
      // build_request read an engaged slot as a part already received.
      opening_->queue.push_back(std::move(*parts[handed_over_]));
      *parts[handed_over_] = Bytes();
    }
    // One job at a time is enough: a running drain looks at the queue again under the lock and
    // picks up what was just added.
    if (!opening_->queue.empty() && !opening_->scheduled && !opening_->active) {
      opening_->scheduled = true;
      post = true;
    }
  }
  // Posted after the lock is released, so a job that starts at once does not have to wait for this
  // thread.
  if (post) {
    // The job holds its own reference to the state, which keeps it alive if the transfer is
    // dropped first.
    opening_runner_->post([op = opening_] {
      std::unique_lock l(op->mu);
      op->scheduled = false;
      // assemble may already be draining when a late job starts; the job then leaves the work to
      // it.
      if (!op->active) op->drain(l);
    });
  }
}

// Lists the missing parts of the current window by map hash and recounts `outstanding` from zero.
// The layout is a flag byte, the last known map hash if the flag is 0xFF, the resource hash, then
// the wanted map hashes.
Bytes IncomingResource::build_request() {
  outstanding = 0;
  while (consecutive_height < part_count && parts[consecutive_height]) ++consecutive_height;
  Bytes hashes;
  bool exhausted = false;
  const std::uint64_t end = std::min<std::uint64_t>(part_count, consecutive_height + window);
  for (std::uint64_t j = consecutive_height; j < end; ++j) {
    // Parts that arrived beyond a gap are not asked for again.
    if (parts[j]) continue;
    // A part can be requested only by its hash, so the list ends at the first unknown one. With 74
    // of 100 hashes known, height 72 and window 4, parts 72 and 73 are requested and the request
    // is marked exhausted.
    if (!hashmap[j]) {
      exhausted = true;
      break;
    }
    hashes.insert(hashes.end(), hashmap[j]->begin(), hashmap[j]->end());
    ++outstanding;
  }
  Bytes out;
  // 37 is the longest header: 1 flag byte, 4 bytes of map hash and 32 of resource hash.
  out.reserve(37 + hashes.size());
  if (exhausted) {
    out.push_back(0xFF);
    // Keeps place from issuing more requests until handle_hashmap_update clears it.
    waiting_for_hmu = true;
    MapHash last{};
    if (hashmap_height == 0) {
      if (diag_) diag_->log(DiagLevel::Debug, kTargetResourceIncoming, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
    } else if (!hashmap[hashmap_height - 1]) {
      if (diag_)
        diag_->log(DiagLevel::Debug, kTargetResourceIncoming, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
    } else {
      last = *hashmap[hashmap_height - 1];
      if (diag_)
        diag_->log(DiagLevel::Debug, kTargetResourceIncoming,
                   "REQ: HASHMAP_EXHAUSTED, hashmap_height={}, last_map_hash={:02x}{:02x}{:02x}{:02x}, "
                   "outstanding={}, consecutive_height={}, window={}",
                   hashmap_height, last[0], last[1], last[2], last[3], outstanding, consecutive_height, window);
    }
    out.insert(out.end(), last.begin(), last.end());
  } else {
    out.push_back(0x00);
    if (diag_)
      diag_->log(DiagLevel::Debug, kTargetResourceIncoming,
                 "REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, hashmap_height={}, window={}",
                 outstanding, consecutive_height, hashmap_height, window);
  }
  out.insert(out.end(), hash.begin(), hash.end());
  out.insert(out.end(), hashes.begin(), hashes.end());
  // Lets place recognise the first part that answers this request, the one it times.
  parts_since_request = 0;
  last_request = out;
  return out;
}

PartOutcome IncomingResource::receive_part(ByteSpan part, std::uint64_t now_ms) {
  return place(part, nullptr, now_ms, nullptr);
}

// `part` is moved from only if it matches a slot; otherwise the caller still has it. A given
// map_hash replaces the SHA-256 over the part, so it must have been made from this part and this
// resource's random hash.
PartOutcome IncomingResource::receive_part(Bytes&& part, std::uint64_t now_ms, const MapHash* map_hash) {
  return place(part, &part, now_ms, map_hash);
}

// Stores a part in the first open slot with its hash, then decides whether the window is done and
// what to send next.
PartOutcome IncomingResource::place(ByteSpan part, Bytes* owned, std::uint64_t now_ms, const MapHash* map_hash) {
  if (status != ResourceStatus::Transferring) return {PartOutcomeKind::NotMatched, {}};
  const MapHash h = map_hash != nullptr ? *map_hash : resource_map_hash(part, random_hash);
  // Looks four slots past the window. consecutive_height moves in build_request, so the range
  // starts where the latest request did.
  const std::uint64_t end = std::min<std::uint64_t>(part_count, sat_add(consecutive_height, sat_add(window, 4)));
  std::optional<std::uint64_t> slot;
  for (std::uint64_t j = consecutive_height; j < end; ++j) {
    // Filled slots are passed over, so a duplicate part ends as NotMatched unless another open
    // slot in range has the same hash.
    if (!parts[j] && hashmap[j] && *hashmap[j] == h) {
      slot = j;
      break;
    }
  }
  if (!slot) return {PartOutcomeKind::NotMatched, {}};
  const std::uint64_t outstanding_before = outstanding;
  parts[*slot] = owned ? std::move(*owned) : Bytes(part.begin(), part.end());
  ++received_count_;
  hand_over_consecutive();
  // Stops at zero, since parts outside the request can match too and would wrap the counter.
  outstanding = outstanding > 0 ? outstanding - 1 : 0;
  last_activity_ms = now_ms;
  ++parts_since_request;
  first_part_received = true;
  retries = 0;
  // Requiring a later time than the request also rules out a division by zero.
  if (request_sent_at_ms && parts_since_request == 1 && now_ms > *request_sent_at_ms) {
    // The average part size stands in for the real one: 46400 bytes in 100 parts is 464, and a
    // first part after 100 ms gives 464 * 1000 / 100 = 4640 bytes per second.
    const std::uint64_t p = part_count ? transfer_size / part_count : sdu;
    rate = sat_mul(p, 1000) / (now_ms - *request_sent_at_ms);
  }
  // The last missing part completes the transfer whatever the window
  // accounting says.
  if (outstanding_before > 1 && received_count_ < part_count) return {PartOutcomeKind::Nothing, {}};
  // Growth slows as the window widens: from 4 to 5 takes 8 completed windows, from 5 to 6 takes 9.
  if (++completed_windows >= window + 4) {
    if (window < window_max) ++window;
    completed_windows = 0;
  }
  // A fast link raises just the ceiling, and the window still climbs one step at a time; the slow
  // tiers cut the window at once. Rates from 15000 to 50000 leave both as they are.
  if (rate > 50000) {
    window_max = 75;
  } else if (rate < 1000) {
    window_max = 4;
    window = std::min<std::uint64_t>(window, 4);
  } else if (rate < 15000) {
    window_max = 10;
    window = std::min<std::uint64_t>(window, 10);
  }
  if (received_count_ >= part_count) {
    status = ResourceStatus::Assembling;
    return {PartOutcomeKind::Complete, {}};
  }
  // The next request is then built by handle_hashmap_update, or by check_timeout if no update
  // arrives.
  if (waiting_for_hmu) {
    if (diag_)
      diag_->log(DiagLevel::Debug, kTargetResourceIncoming,
                 "Window complete but waiting_for_hmu=true, consecutive_height={}, hashmap_height={}",
                 consecutive_height, hashmap_height);
    return {PartOutcomeKind::Nothing, {}};
  }
  Bytes req = build_request();
  request_sent_at_ms = now_ms;
  return {PartOutcomeKind::Request, std::move(req)};
}

// Expects the resource hash, then a two-element MessagePack array of segment number and
// concatenated map hashes. Returns the request that resumes the transfer.
Result<Bytes, ResourceError> IncomingResource::handle_hashmap_update(ByteSpan payload) {
  if (status == ResourceStatus::Failed) return unexpected(ResourceError::Cancelled);
  ByteReader in(payload);
  ByteSpan h;
  std::uint8_t tag = 0;
  std::uint64_t segment = 0;
  ByteSpan hashes;
  if (!in.read_bytes(32, h) || !std::equal(h.begin(), h.end(), hash.begin()) || !in.read_u8(tag) || tag != 0x92 ||
      !mp::read_uint(in, segment) || !mp::read_bin(in, hashes))
    return unexpected(ResourceError::InvalidHashmap);
  const std::uint64_t num_entries = hashes.size() / kMapHashLen;
  if (diag_)
    diag_->log(DiagLevel::Debug, kTargetResourceIncoming,
               "HMU received: segment={}, seg_len={}, num_entries={}, hashmap_height_before={}", segment,
               kHashmapSegmentLen, num_entries, hashmap_height);
  // A segment past the part count names no entry (and its index product
  // could overflow).
  if (segment < part_count) {
    // Segment 1 starts at entry 74, segment 2 at 148.
    const std::uint64_t base = segment * kHashmapSegmentLen;
    for (std::uint64_t k = 0; k < num_entries; ++k) {
      const std::uint64_t idx = base + k;
      if (idx >= part_count) break;
      MapHash m{};
      std::memcpy(m.data(), hashes.data() + k * kMapHashLen, kMapHashLen);
      // Counts newly filled entries alone, so a repeated segment does not raise the height twice.
      if (!hashmap[idx]) ++hashmap_height;
      hashmap[idx] = m;
    }
  }
  waiting_for_hmu = false;
  retries = 0;
  return build_request();
}

// With a round trip of 100 ms, 464-byte parts at 9280 bytes per second, 4 parts outstanding and
// one retry, a part takes min(100, 50) = 50 ms, so the wait is 50 * 4 * 2 + 500 + 250 = 1150 ms.
std::uint64_t IncomingResource::timeout_ms(std::uint64_t rtt_ms) const {
  std::uint64_t per_part = std::max<std::uint64_t>(rtt_ms, 1);
  // A measured rate can shorten the per-part time but not stretch it beyond the round trip.
  if (part_count > 0 && rate > 0) per_part = std::min(per_part, (sat_mul(transfer_size, 1000) / part_count) / rate);
  // Until the first part arrives the allowance is doubled, as no reply has been seen yet.
  const std::uint64_t t = sat_mul(sat_mul(per_part, std::max<std::uint64_t>(outstanding, 1)), first_part_received ? 2 : 4);
  return sat_add(sat_add(t, sat_mul(retries, 500)), 250);
}

IncomingTimeout IncomingResource::check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  if (status != ResourceStatus::Transferring) return {};
  // The saturating subtraction turns a clock reading earlier than the last activity into zero
  // elapsed time instead of a huge one.
  if (sat_sub(now_ms, last_activity_ms) < timeout_ms(rtt_ms)) return {};
  ++retries;
  if (diag_)
    diag_->log(DiagLevel::Debug, kTargetResourceIncoming,
               "Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, hashmap_height={}, "
               "outstanding={}",
               retries, kMaxRetries, waiting_for_hmu, consecutive_height, hashmap_height, outstanding);
  // place and handle_hashmap_update reset the counter, so progress between timeouts keeps the
  // transfer alive.
  if (retries >= kMaxRetries) {
    status = ResourceStatus::Failed;
    return {IncomingTimeoutKind::Failed, {}};
  }
  // Restarts the wait from this retry; without it the next check would time out again at once.
  last_activity_ms = now_ms;
  Bytes req = build_request();
  request_sent_at_ms = now_ms;
  return {IncomingTimeoutKind::Retry, std::move(req)};
}

// Uses the same sum as check_timeout, so a check made at this time is due. There is no deadline
// once the transfer has left Transferring.
std::optional<std::uint64_t> IncomingResource::next_deadline_ms(std::uint64_t rtt_ms) const {
  if (status != ResourceStatus::Transferring) return std::nullopt;
  return sat_add(last_activity_ms, timeout_ms(rtt_ms));
}

Result<AssembledResource, ResourceError> IncomingResource::assemble(const Link& link, TaskRunner* tasks) {
  if (status != ResourceStatus::Assembling) return unexpected(resource_error::InvalidRequest);
  // All parts were already handed to the reader, and their slots hold empty buffers, so this path
  // must not fall through to the one below.
  if (opening_ && handed_over_ == part_count) {
    Opening& op = *opening_;
    {
      // Whatever the job has not fed yet is fed here.
      std::unique_lock l(op.mu);
      // Waits for a job that is feeding, then feeds the remainder on this thread. A posted job
      // that has not started is not waited for; it will find the queue empty.
      op.idle.wait(l, [&] { return !op.active; });
      op.drain(l);
    }
    auto n = op.reader.finish();
    if (!n) return unexpected(ResourceError::CryptoError);
    if (*n <= 3) return unexpected(ResourceError::HashMismatch);
    return finish(std::move(op.reader.plaintext()), op.over_data);
  }
  std::size_t total = 0;
  for (const auto& p : parts) {
    if (!p) return unexpected(ResourceError::HashMismatch);
    total += p->size();
  }
  // A resource of one part, the usual small one, needs no list of pieces.
  ByteSpan single;
  std::vector<ByteSpan> many;
  if (parts.size() == 1) {
    single = *parts.front();
  } else {
    many.reserve(parts.size());
    for (const auto& p : parts) many.emplace_back(*p);
  }
  // Points into `single` or `many`, which therefore have to live until the jobs are done.
  const std::span<const ByteSpan> pieces = parts.size() == 1 ? std::span<const ByteSpan>(&single, 1) : many;
  // The minimum length is checked before the IV and tag lengths are subtracted from the total
  // below.
  if (!link.derived_key || total < kTokenMinLen) return unexpected(ResourceError::CryptoError);
  const ByteSpan key = link.derived_key->view();

  // The parts are read where they are, by two jobs side by side: one checks
  // the tag, the other decrypts and, for an uncompressed body, hashes the
  // data as it comes out of the cipher. Nothing decrypted is used before
  // the tag is known to be good.
  TaskRunner* runner = total >= kSpreadFrom ? tasks : nullptr;
  Bytes plain(total - kTokenIvLen - kTokenTagLen);
  crypto::Sha256 over_data;
  const std::function<void(ByteSpan)> hash_body = [this, &over_data](ByteSpan run) {
    if (!compressed) over_data.update(run);
  };
  // The jobs see their inputs and results through one pointer, which a
  // std::function holds without allocating.
  struct Work {
    ByteSpan key;
    std::span<const ByteSpan> pieces;
    std::span<std::uint8_t> plain;
    const std::function<void(ByteSpan)>& hash_body;
    Result<void, TokenError> authentic{};
    Result<std::size_t, TokenError> decrypted = 0;
  } w{key, pieces, plain, hash_body};
  const std::function<void()> jobs[] = {
      [&w] { w.authentic = token_pieces_authentic(w.key, w.pieces); },
      // The first four bytes of plaintext are the random prefix, not data.
      [&w] { w.decrypted = token_pieces_decrypt(w.key, w.pieces, 4, w.plain, w.hash_body); },
  };
  // Both results are read right after this call, so it must not return before both jobs have
  // finished.
  run_jobs(runner, jobs);
  const auto& authentic = w.authentic;
  const auto& decrypted = w.decrypted;
  // Decryption runs beside the tag check and may have filled the buffer even though the tag is
  // wrong, so the buffer is wiped before it is released.
  if (!authentic || !decrypted) {
    secure_wipe(plain.data(), plain.size());
    return unexpected(ResourceError::CryptoError);
  }
  // Fewer than four bytes cannot hold the random prefix, and the subtraction below would wrap.
  // Exactly four is an empty body.
  if (*decrypted <= 3) return unexpected(ResourceError::HashMismatch);
  plain.resize(*decrypted - 4);
  return finish(std::move(plain), over_data);
}

// `plain` is the decrypted body after the random prefix, `over_data` the
// hash over it when it is not compressed.
Result<AssembledResource, ResourceError> IncomingResource::finish(Bytes plain, crypto::Sha256& over_data) {
  Bytes data;
  if (compressed) {
    const ByteSpan body = plain;
    // The retry ladder of output buffers tops out at eight times the
    // declared size (with headroom), and never past the node's limit.
    const std::uint64_t first = std::max<std::uint64_t>(sat_add(data_size, data_size / 10), 1024);
    // A declared size of 1000 gives 1100 and a cap of 8800 bytes; a declared 100 is lifted to 1024
    // and gives 8192.
    const std::uint64_t cap = std::min(sat_mul(first, 8), max_resource_size);
    auto out = bzip2_decompress(body, cap);
    if (!out) return unexpected(ResourceError::DecompressionFailed);
    data = std::move(*out);
    // The hash covers the decompressed data, so it could not be fed during decryption.
    over_data.update(data);
  } else {
    data = std::move(plain);
  }
  // The one pass over the data checks the resource hash (data then the
  // random hash) and makes the proof (data then the resource hash).
  if (over_data.finish_with(random_hash) != hash) {
    status = ResourceStatus::Corrupt;
    return unexpected(ResourceError::HashMismatch);
  }
  // Set only after the resource hash matched, so build_proof has nothing to return for corrupt
  // data. Both digests extend the same running hash, which relies on finish_with leaving that
  // state intact.
  proof_hash = over_data.finish_with(hash);
  AssembledResource out;
  // Metadata sits in front of the data in the first segment, behind a three-byte length.
  if (segment_index == 1 && has_metadata) {
    ByteReader in(data);
    ByteSpan len_bytes;
    ByteSpan meta;
    if (!in.read_bytes(3, len_bytes)) return unexpected(ResourceError::HashMismatch);
    // Big-endian: 00 01 02 means 258 bytes of metadata. A length beyond the data is refused below.
    const std::size_t l = (std::size_t{len_bytes[0]} << 16) | (std::size_t{len_bytes[1]} << 8) | len_bytes[2];
    if (!in.read_bytes(l, meta)) return unexpected(ResourceError::HashMismatch);
    out.metadata = Bytes(meta.begin(), meta.end());
    out.data.assign(in.rest().begin(), in.rest().end());
  } else {
    out.data = std::move(data);
  }
  status = ResourceStatus::Complete;
  return out;
}

// The proof is 64 bytes, the resource hash followed by the proof hash, and exists once finish has
// verified the data.
Result<Bytes, ResourceError> IncomingResource::build_proof() const {
  if (!proof_hash) return unexpected(resource_error::InvalidRequest);
  Bytes proof(hash.begin(), hash.end());
  proof.insert(proof.end(), proof_hash->begin(), proof_hash->end());
  return proof;
}

float IncomingResource::progress() const {
  // A resource without parts counts as done, which also avoids dividing by zero.
  if (part_count == 0) return 1.0f;
  return static_cast<float>(static_cast<double>(received_count_) / static_cast<double>(part_count));
}

}  // namespace orvim::reticulum
