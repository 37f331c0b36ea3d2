// Outgoing resource transfer; see outgoing.hpp.
#include "reticulum-core/resource/outgoing.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/constants.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/link/link.hpp"
#include "reticulum-core/resource/bzip2.hpp"

namespace orvim::reticulum {

namespace {

constexpr std::uint64_t kMaxRetries = 16;
constexpr std::uint64_t kMaxAdvertisements = 4;
// Below this size a transfer is cheaper to prepare on the caller alone than
// to hand out; above it the passes go to the host's task runner, the map
// hashes in up to this many jobs beside the cipher, the tag and the data
// hash.
constexpr std::size_t kSpreadFrom = 64 * 1024;
constexpr std::uint64_t kSpreadJobs = 3;

bool unique_within_guard(const std::vector<MapHash>& hashes) {
  for (std::size_t j = 0; j < hashes.size(); ++j) {
    const std::size_t from = j > kCollisionGuard ? j - kCollisionGuard : 0;
    if (std::find(hashes.begin() + static_cast<std::ptrdiff_t>(from), hashes.begin() + static_cast<std::ptrdiff_t>(j),
                  hashes[j]) != hashes.begin() + static_cast<std::ptrdiff_t>(j))
      return false;
  }
  return true;
}

}  // namespace

Result<OutgoingResource, ResourceError> OutgoingResource::create(ByteSpan input, std::optional<ByteSpan> metadata,
                                                                 std::optional<Bytes> request_id, const Link& link,
                                                                 bool auto_compress, RandomSource& rng,
                                                                 std::uint64_t now_ms, TaskRunner* tasks) {
  if (link.state != LinkState::Active) return unexpected(ResourceError::LinkNotActive);
  const std::uint64_t sdu = link.mtu > 36 ? link.mtu - 36 : 0;
  if (sdu == 0) return unexpected(ResourceError::LinkNotActive);
  if (!link.derived_key) return unexpected(ResourceError::CryptoError);

  OutgoingResource r;
  // Without metadata the caller's bytes are hashed and encrypted where they
  // are; with it, the prefixed copy.
  Bytes prefixed;
  ByteSpan data = input;
  if (metadata) {
    // The metadata length travels in 24 bits.
    if (metadata->size() > 0xFFFFFF) return unexpected(resource_error::TooLarge);
    prefixed.reserve(3 + metadata->size() + input.size());
    prefixed.push_back(static_cast<std::uint8_t>(metadata->size() >> 16));
    prefixed.push_back(static_cast<std::uint8_t>(metadata->size() >> 8));
    prefixed.push_back(static_cast<std::uint8_t>(metadata->size()));
    prefixed.insert(prefixed.end(), metadata->begin(), metadata->end());
    prefixed.insert(prefixed.end(), input.begin(), input.end());
    data = prefixed;
    r.has_metadata = true;
  }
  r.data_size = data.size();
  // Randomness is drawn here, on the caller, in a fixed order (prefix, IV,
  // map-hash salt): the source is not shared with the jobs below.
  std::uint8_t prefix[4];
  rng.fill(prefix);
  std::uint8_t iv[16];
  rng.fill(iv);
  TaskRunner* runner = data.size() >= kSpreadFrom ? tasks : nullptr;

  // One hash over the data serves its hash, the resource hash (data then
  // the salt) and the expected proof (data then the resource hash). When
  // compression is asked for, it runs beside that hash, since the token's
  // size depends on it. The compressed form is kept only when it is
  // shorter; the advertisement's flag tells the receiver which it got.
  crypto::Sha256 over_data;
  bool data_hashed = false;
  std::optional<Bytes> compressed;
  if (auto_compress && data.size() <= kMaxCompressSize) {
    const std::function<void()> jobs[] = {
        [&] {
          compressed = bzip2_compress(data);
          if (compressed && compressed->size() >= data.size()) compressed.reset();
        },
        [&] { over_data.update(data); },
    };
    run_jobs(runner, jobs);
    data_hashed = true;
  }
  r.compressed = compressed.has_value();
  const ByteSpan body = compressed ? ByteSpan(*compressed) : data;

  const std::uint64_t t = token_length(sizeof prefix + body.size());
  const std::uint64_t n = (t + sdu - 1) / sdu;
  if (n > 0xFFFFFFFFull) return unexpected(resource_error::TooLarge);
  r.part_count = static_cast<std::uint32_t>(n);
  r.sdu = sdu;
  rng.fill(r.random_hash);
  std::span<std::uint8_t> ciphertext;
  r.ciphertext = shared_bytes_for_overwrite(t, ciphertext);
  r.map_hashes.assign(r.part_count, MapHash{});

  // The encryption leads; the tag and the map hashes of the parts read the
  // ciphertext close behind it, as it is announced final, and the data hash
  // runs beside them all. The parts that hold tag bytes are hashed by the
  // tag's job once it has written them.
  std::atomic<std::size_t> ready{0};
  Result<std::size_t, TokenError> encrypted = unexpected(TokenError::CipherFailure);
  const std::uint64_t first_tagged = (t - kTokenTagLen) / sdu;
  auto hash_parts = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t j = from; j < to; ++j) {
      if (j < first_tagged && wait_past(ready, (j + 1) * sdu - 1) == kProgressFailed) return;
      r.map_hashes[j] = resource_map_hash(r.part(j), r.random_hash);
    }
  };
  const ByteSpan key = link.derived_key->view();
  std::vector<std::function<void()>> jobs;
  jobs.emplace_back([&] {
    const ByteSpan pieces[] = {ByteSpan(prefix, sizeof prefix), body};
    encrypted = token_encrypt_body(key, iv, pieces, ciphertext, ready);
  });
  jobs.emplace_back([&] {
    if (token_seal_following(key, ciphertext, ready)) hash_parts(first_tagged, n);
  });
  if (!data_hashed) jobs.emplace_back([&] { over_data.update(data); });
  const std::uint64_t groups = runner ? std::min<std::uint64_t>(first_tagged, kSpreadJobs) : 1;
  for (std::uint64_t g = 0; g < groups; ++g)
    jobs.emplace_back([&, g] { hash_parts(first_tagged * g / groups, first_tagged * (g + 1) / groups); });
  run_jobs(runner, jobs);
  if (!encrypted) return unexpected(ResourceError::CryptoError);
  r.data_hash = over_data.finish_with({});

  // Map hashes must be unique within any 224 consecutive parts, or the
  // receiver could not tell two requested parts apart; on a clash (about
  // one transfer in 2^32 per pair) the salt is drawn again.
  while (!unique_within_guard(r.map_hashes)) {
    rng.fill(r.random_hash);
    hash_parts(0, n);
  }
  r.hash = over_data.finish_with(r.random_hash);
  r.expected_proof = over_data.finish_with(r.hash);

  ResourceAdvertisement adv;
  adv.transfer_size = t;
  adv.data_size = r.data_size;
  adv.part_count = r.part_count;
  adv.hash = r.hash;
  adv.random_hash = r.random_hash;
  adv.data_hash = r.data_hash;
  adv.segment_index = 1;
  adv.total_segments = 1;
  adv.request_id = request_id;
  adv.flags = resource_flags::Encrypted | (r.compressed ? resource_flags::Compressed : 0) |
              (r.has_metadata ? resource_flags::HasMetadata : 0);
  const std::size_t first = std::min<std::size_t>(r.map_hashes.size(), kHashmapSegmentLen);
  for (std::size_t i = 0; i < first; ++i) adv.hashmap.insert(adv.hashmap.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
  r.advertisement = adv.pack();

  r.request_id = std::move(request_id);
  r.mdu = link.mdu();
  r.status = ResourceStatus::Advertised;
  r.last_activity_ms = now_ms;
  r.segment_count = static_cast<std::uint32_t>((n + kHashmapSegmentLen - 1) / kHashmapSegmentLen);
  return r;
}

Result<std::vector<OutPacket>, ResourceError> OutgoingResource::handle_request(ByteSpan request, const Link& link,
                                                                           RandomSource& rng, std::uint64_t now_ms) {
  if (status == ResourceStatus::Failed) return unexpected(ResourceError::Cancelled);
  ByteReader in(request);
  std::uint8_t exhausted = 0;
  ByteSpan last_known;
  ByteSpan req_hash;
  if (!in.read_u8(exhausted)) return unexpected(resource_error::InvalidRequest);
  if (exhausted == 0xFF && !in.read_bytes(4, last_known)) return unexpected(resource_error::InvalidRequest);
  if (!in.read_bytes(32, req_hash) || !std::equal(req_hash.begin(), req_hash.end(), hash.begin()))
    return unexpected(resource_error::InvalidRequest);
  if (link.state != LinkState::Active) return unexpected(ResourceError::LinkNotActive);

  if (status == ResourceStatus::Advertised) status = ResourceStatus::Transferring;
  request_received = true;
  retries = 0;
  last_activity_ms = now_ms;

  std::vector<MapHash> wanted;
  ByteSpan h;
  while (in.read_bytes(4, h)) {
    MapHash m{};
    std::memcpy(m.data(), h.data(), 4);
    wanted.push_back(m);
  }
  std::vector<OutPacket> out;
  const std::uint64_t end = std::min<std::uint64_t>(part_count, search_start + kCollisionGuard);
  for (std::uint64_t j = search_start; j < end && !wanted.empty(); ++j) {
    if (std::find(wanted.begin(), wanted.end(), map_hashes[j]) == wanted.end()) continue;
    auto pkt = link.build_plain_data_packet(SharedBytes{ciphertext.owner, part(j)}, PacketContext::Resource);
    if (!pkt) return unexpected(ResourceError::LinkNotActive);
    out.push_back(std::move(*pkt));
    ++parts_sent;
  }
  if (exhausted == 0xFF) {
    std::uint64_t k = end;
    for (std::uint64_t j = search_start; j < end; ++j) {
      if (std::equal(last_known.begin(), last_known.end(), map_hashes[j].begin())) {
        k = j + 1;
        break;
      }
    }
    search_start = k < 76 ? 0 : k - 76;
    const std::uint64_t s = k / kHashmapSegmentLen;
    const std::uint64_t from = std::min<std::uint64_t>(part_count, s * kHashmapSegmentLen);
    const std::uint64_t to = std::min<std::uint64_t>(part_count, from + kHashmapSegmentLen);
    Bytes hashes;
    for (std::uint64_t j = from; j < to; ++j) hashes.insert(hashes.end(), map_hashes[j].begin(), map_hashes[j].end());
    Bytes payload(hash.begin(), hash.end());
    mp::write_fixarray(payload, 2);
    mp::write_uint(payload, s);
    mp::write_bin(payload, hashes);
    auto pkt = link.build_data_packet(payload, PacketContext::ResourceHmu, rng);
    if (!pkt) return unexpected(ResourceError::LinkNotActive);
    out.push_back(OutPacket{std::move(*pkt), {}});
  }
  if (parts_sent >= part_count) {
    status = ResourceStatus::AwaitingProof;
    retries = 0;
  }
  return out;
}

Result<void, ResourceError> OutgoingResource::validate_proof(ByteSpan proof) {
  if (status == ResourceStatus::Failed) return unexpected(ResourceError::Cancelled);
  if (proof.size() != 64 || !std::equal(hash.begin(), hash.end(), proof.begin()) ||
      !std::equal(expected_proof.begin(), expected_proof.end(), proof.begin() + 32))
    return unexpected(resource_error::InvalidProof);
  status = ResourceStatus::Complete;
  return {};
}

std::uint64_t OutgoingResource::wait_ms(std::uint64_t rtt_ms) const {
  const std::uint64_t r = std::max<std::uint64_t>(rtt_ms, 1);
  switch (status) {
    case ResourceStatus::Advertised: return sat_add(sat_mul(6, r), 1000);
    case ResourceStatus::Transferring:
      return sat_add(sat_add(sat_mul(retries, 500), sat_mul(r, request_received ? 2 : 4)), 10000);
    case ResourceStatus::AwaitingProof: return sat_add(sat_add(sat_mul(retries, 500), sat_mul(3, r)), 10000);
    default: return UINT64_MAX;
  }
}

OutgoingTimeout OutgoingResource::check_timeout(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  if (status != ResourceStatus::Advertised && status != ResourceStatus::Transferring &&
      status != ResourceStatus::AwaitingProof)
    return {};
  if (sat_sub(now_ms, last_activity_ms) < wait_ms(rtt_ms)) return {};
  if (status == ResourceStatus::Advertised) {
    if (++advertisement_retries >= kMaxAdvertisements) {
      status = ResourceStatus::Failed;
      return {OutgoingTimeoutKind::Failed, {}};
    }
    last_activity_ms = now_ms;
    return {OutgoingTimeoutKind::ResendAdvertisement, advertisement};
  }
  ++retries;
  last_activity_ms = now_ms;
  if (retries >= kMaxRetries) {
    status = ResourceStatus::Failed;
    return {OutgoingTimeoutKind::Failed, {}};
  }
  if (status == ResourceStatus::Transferring) return {};
  Bytes q(hash.begin(), hash.end());
  q.insert(q.end(), expected_proof.begin(), expected_proof.end());
  return {OutgoingTimeoutKind::QueryProof, std::move(q)};
}

std::optional<std::uint64_t> OutgoingResource::next_deadline_ms(std::uint64_t rtt_ms) const {
  if (status != ResourceStatus::Advertised && status != ResourceStatus::Transferring &&
      status != ResourceStatus::AwaitingProof)
    return std::nullopt;
  return sat_add(last_activity_ms, wait_ms(rtt_ms));
}

float OutgoingResource::progress() const {
  if (part_count == 0) return 1.0f;
  return static_cast<float>(static_cast<double>(parts_sent) / static_cast<double>(part_count));
}

}  // namespace orvim::reticulum
