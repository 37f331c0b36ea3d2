// Resources: advertisement codec, the transfer between an outgoing and an
// incoming record over a real link key, hashmap updates, timeouts, proof
// checks and the size limits that protect the receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/link/link.hpp"
#include "reticulum-core/resource/bzip2.hpp"
#include "reticulum-core/resource/incoming.hpp"
#include "reticulum-core/resource/outgoing.hpp"
#include "reticulum-core/tests/test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

constexpr std::uint64_t kMax = 16ull * 1024 * 1024;

// Two active link ends sharing a key.
struct Links {
  TestRandom rng{11};
  Identity server = Identity::generate(rng);
  Link a = Link::new_initiator(DestinationHash{}, rng);
  std::optional<Link> b;
  Links() {
    EXPECT_TRUE(a.set_destination_keys(server.ed25519_public()));
    const Bytes req = a.build_link_request(std::nullopt, 1, std::nullopt);
    b.emplace(*Link::from_request(ByteSpan(req).subspan(19), a.link_id, DestinationHash{}, rng, false, 0));
    const Bytes proof = *b->build_proof_packet(server, 500, 1);
    EXPECT_TRUE(a.validate_proof(ByteSpan(proof).subspan(19)));
    b->state = LinkState::Active;
  }
};

Bytes payload_of(const Bytes& packet) { return Bytes(packet.begin() + 19, packet.end()); }

// Drives a transfer to the end: the receiver requests, the sender answers
// with parts (and hashmap updates, decrypted by the receiving link).
struct Transfer {
  Links& l;
  OutgoingResource out;
  IncomingResource in;
  Bytes request;
  int requests = 0;

  // With a runner, both ends spread their work over it (the receiver opens
  // the parts as they arrive).
  static Transfer start(Links& l, ByteSpan data, std::optional<ByteSpan> meta, bool compress,
                        TaskRunner* runner = nullptr) {
    auto o = OutgoingResource::create(data, meta, std::nullopt, l.a, compress, l.rng, 0, runner);
    EXPECT_TRUE(o);
    auto adv = ResourceAdvertisement::unpack(o->advertisement);
    EXPECT_TRUE(adv);
    auto i = IncomingResource::from_advertisement(*adv, l.b->mdu(), l.b->mtu - 36, 0, kMax);
    EXPECT_TRUE(i);
    i->first.open_while_receiving(*l.b, runner);
    return Transfer{l, std::move(*o), std::move(i->first), std::move(i->second)};
  }

  // Returns true once the receiver reports Complete.
  bool run(std::uint64_t now = 1) {
    for (int guard = 0; guard < 100000; ++guard) {
      auto pkts = out.handle_request(request, l.a, l.rng, now);
      EXPECT_TRUE(pkts);
      ++requests;
      std::optional<Bytes> next;
      for (auto& packet : *pkts) {
        const Bytes p = std::move(packet).flat();
        if (p[18] == PacketContext::ResourceHmu) {
          auto plain = l.b->decrypt(payload_of(p));
          EXPECT_TRUE(plain);
          auto r = in.handle_hashmap_update(*plain);
          EXPECT_TRUE(r);
          next = *r;
          continue;
        }
        auto o = in.receive_part(payload_of(p), now);
        if (o.kind == PartOutcomeKind::Complete) return true;
        if (o.kind == PartOutcomeKind::Request) next = o.request;
      }
      if (!next) return false;
      request = *next;
      ++now;
    }
    return false;
  }
};

TEST(ResourceAdvertisement, RoundTripAndStrictReading) {
  ResourceAdvertisement a;
  a.transfer_size = 70000;
  a.data_size = 300;
  a.part_count = 151;
  a.hash.fill(1);
  a.random_hash = {9, 8, 7, 6};
  a.data_hash.fill(2);
  a.request_id = Bytes(16, 3);
  a.flags = 0x21;
  a.hashmap = Bytes(296, 4);
  const Bytes packed = a.pack();
  EXPECT_EQ(packed[0], 0x8B);
  auto b = ResourceAdvertisement::unpack(packed);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, a);

  auto mutate = [&](auto f) {
    Bytes p = packed;
    f(p);
    return ResourceAdvertisement::unpack(p).has_value();
  };
  // Missing "q" (map of 10, the q entry dropped).
  ResourceAdvertisement no_q = a;
  no_q.request_id.reset();
  Bytes pq = no_q.pack();
  const Bytes q_entry{0xA1, 'q', 0xC0};
  const auto qpos = std::search(pq.begin(), pq.end(), q_entry.begin(), q_entry.end());
  ASSERT_NE(qpos, pq.end());
  pq.erase(qpos, qpos + 3);
  pq[0] = 0x8A;
  EXPECT_FALSE(ResourceAdvertisement::unpack(pq));
  // "h" of 31 bytes.
  EXPECT_FALSE(mutate([](Bytes& p) {
    const Bytes h_entry{0xA1, 'h', 0xC4, 0x20};
    auto it = std::search(p.begin(), p.end(), h_entry.begin(), h_entry.end());
    it[3] = 0x1F;
    p.erase(it + 4);
  }));
  // A negative integer for "t".
  EXPECT_FALSE(mutate([](Bytes& p) { p[3] = 0xD0; }));
  // An unknown key is skipped; an unskippable value is refused.
  Bytes extra = packed;
  extra[0] = 0x8C;
  extra.insert(extra.end(), {0xA1, 'x', 0x92, 0x01, 0xC3});
  EXPECT_TRUE(ResourceAdvertisement::unpack(extra));
  Bytes ext = packed;
  ext[0] = 0x8C;
  ext.insert(ext.end(), {0xA1, 'x', 0xD4, 0x01, 0x00});
  EXPECT_FALSE(ResourceAdvertisement::unpack(ext));
  EXPECT_FALSE(ResourceAdvertisement::unpack({}));
  EXPECT_FALSE(ResourceAdvertisement::unpack(Bytes{0x80}));
}

// With auto_compress the data is always tried and the compressed form kept
// only when shorter (base64 and JSON around it shrink by about a quarter;
// a few bytes, random or already compressed data do not); the receiver
// follows the advertised flag either way, so every case must come out
// byte-identical.
TEST(Resource, TransfersByteIdenticalWithMetadataAndCompression) {
  enum class Fill { Random, Repetitive, Base64, JsonThenBase64, Bzip2 };
  struct Case {
    const char* name;
    std::size_t size;
    Fill fill;
    bool auto_compress;
    bool meta;
    bool expect_compressed;
  };
  const Case cases[] = {
      {"empty", 0, Fill::Repetitive, true, false, false},
      {"a few bytes of text, longer compressed", 20, Fill::Repetitive, true, false, false},
      {"small text with meta", 100, Fill::Repetitive, true, true, true},
      {"text, compression off", 100000, Fill::Repetitive, false, true, false},
      {"compressible", 100000, Fill::Repetitive, true, true, true},
      {"random, many segments", 150000, Fill::Random, true, false, false},
      {"base64", 8000, Fill::Base64, true, false, true},
      {"json header in front of base64", 60000, Fill::JsonThenBase64, true, true, true},
      {"already compressed", 20000, Fill::Bzip2, true, false, false},
  };
  for (const Case& c : cases) {
    Links l;
    auto repetitive = [](std::size_t n) {
      Bytes d(n);
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>("abcabd"[i % 6]);
      return d;
    };
    auto base64_of_random = [&](std::size_t n) {
      Bytes raw(n * 3 / 4 + 3);
      l.rng.fill(raw);
      Bytes d = to_bytes(base64_encode(raw));
      d.resize(n);
      return d;
    };
    Bytes data;
    switch (c.fill) {
      case Fill::Random: data.resize(c.size); l.rng.fill(data); break;
      case Fill::Repetitive: data = repetitive(c.size); break;
      case Fill::Base64: data = base64_of_random(c.size); break;
      case Fill::JsonThenBase64: {
        data = to_bytes("{\"kind\": \"text\", \"sender\": \"alice\", \"body\": \"hello there\", \"sig\": \"");
        const Bytes b = base64_of_random(c.size);
        data.insert(data.end(), b.begin(), b.end());
        data.push_back('"');
        break;
      }
      case Fill::Bzip2: {
        Bytes text(c.size * 2);
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + (l.rng.next() % 26));
        data = *bzip2_compress(text);
        break;
      }
    }
    const Bytes meta = to_bytes("name=file.bin");
    auto t = Transfer::start(l, data, c.meta ? std::optional<ByteSpan>(meta) : std::nullopt, c.auto_compress);
    EXPECT_EQ(t.out.compressed, c.expect_compressed) << c.name;
    auto adv = ResourceAdvertisement::unpack(t.out.advertisement);
    ASSERT_TRUE(adv);
    EXPECT_EQ((adv->flags & resource_flags::Compressed) != 0, c.expect_compressed) << c.name;
    ASSERT_TRUE(t.run()) << c.name;
    auto got = t.in.assemble(*l.b);
    ASSERT_TRUE(got) << c.name << ": " << resource_error_message(got.error());
    EXPECT_EQ(got->data, data) << c.name;
    EXPECT_EQ(got->metadata.has_value(), c.meta) << c.name;
    if (c.meta) {
      EXPECT_EQ(*got->metadata, meta);
    }
    auto proof = t.in.build_proof();
    ASSERT_TRUE(proof);
    EXPECT_EQ(t.out.status, ResourceStatus::AwaitingProof) << c.name;
    EXPECT_TRUE(t.out.validate_proof(*proof));
    EXPECT_EQ(t.out.status, ResourceStatus::Complete);
  }
}

// Every job on a thread of its own, all at once (posted ones too): the
// most overlap a runner can give, joined when the runner goes.
class ThreadPerJob final : public TaskRunner {
 public:
  ~ThreadPerJob() override {
    for (auto& t : posted_) t.join();
  }
  void run_all(std::span<const std::function<void()>> jobs) override {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < jobs.size(); ++i) threads.emplace_back(jobs[i]);
    jobs[0]();
    for (auto& t : threads) t.join();
  }
  void post(std::function<void()> job) override { posted_.emplace_back(std::move(job)); }

 private:
  std::vector<std::thread> posted_;
};

// Spreading the work changes nothing a peer sees: the same randomness
// gives the same ciphertext, map hashes, advertisement and proof, and the
// receiver that opens the parts while they arrive assembles the same data.
TEST(Resource, SpreadOverThreadsTheTransferIsTheSame) {
  // A token whose tag straddles two parts.
  Links probe;
  const std::size_t sdu = probe.b->mtu - 36;
  ASSERT_EQ(sdu % 16, 0u);
  const std::size_t straddling = 150 * sdu + 16 - 68;
  ASSERT_EQ(token_length(4 + straddling), 150 * sdu + 16);
  struct Case {
    const char* name;
    std::size_t size;
    bool compressible;
    bool meta;
  };
  for (const Case c : {Case{"just above the spread size", 70000, false, false},
                       Case{"tag across two parts", straddling, false, false},
                       Case{"many segments, metadata", 600000, false, true},
                       Case{"compressible", 300000, true, true}}) {
    Links seq, par;
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = c.compressible ? static_cast<std::uint8_t>("abcabd"[i % 6]) : static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const Bytes meta = to_bytes("name=file.bin");
    const auto m = c.meta ? std::optional<ByteSpan>(meta) : std::nullopt;
    ThreadPerJob runner;
    auto one = Transfer::start(seq, data, m, c.compressible);
    auto spread = Transfer::start(par, data, m, c.compressible, &runner);
    EXPECT_EQ(spread.out.ciphertext, one.out.ciphertext) << c.name;
    EXPECT_EQ(spread.out.map_hashes, one.out.map_hashes) << c.name;
    EXPECT_EQ(spread.out.advertisement, one.out.advertisement) << c.name;
    EXPECT_EQ(spread.out.expected_proof, one.out.expected_proof) << c.name;
    ASSERT_TRUE(spread.run()) << c.name;
    auto got = spread.in.assemble(*par.b, &runner);
    ASSERT_TRUE(got) << c.name << ": " << resource_error_message(got.error());
    EXPECT_EQ(got->data, data) << c.name;
    EXPECT_EQ(got->metadata.has_value(), c.meta) << c.name;
    EXPECT_TRUE(spread.out.validate_proof(*spread.in.build_proof())) << c.name;
  }
}

// A part changed in flight but carrying a matching map hash (a peer can
// compute those) is refused at the tag whether the parts were opened while
// arriving, all at the end on threads, or on the caller alone.
TEST(Resource, AnAlteredPartIsRefusedAtTheTagHoweverItIsOpened) {
  ThreadPerJob runner;
  for (int how = 0; how < 3; ++how) {
    Links l;
    Bytes data(200000);
    l.rng.fill(data);
    auto t = Transfer::start(l, data, std::nullopt, false, how == 0 ? &runner : nullptr);
    const ByteSpan sent = t.out.ciphertext.view;
    auto altered_ciphertext = std::make_shared<Bytes>(sent.begin(), sent.end());
    (*altered_ciphertext)[t.out.sdu + 7] ^= 0x01;
    t.out.ciphertext = SharedBytes{altered_ciphertext, *altered_ciphertext};
    const MapHash altered = resource_map_hash(t.out.part(1), t.out.random_hash);
    t.out.map_hashes[1] = altered;
    t.in.hashmap[1] = altered;
    t.request = t.in.build_request();
    ASSERT_TRUE(t.run()) << how;
    auto got = t.in.assemble(*l.b, how == 1 ? &runner : nullptr);
    ASSERT_FALSE(got) << how;
    EXPECT_EQ(got.error(), ResourceError::CryptoError) << how;
    EXPECT_FALSE(t.in.build_proof()) << how;
  }
}

// A part's packet carries the part as a view of the resource's ciphertext,
// not a copy of it, and keeps that ciphertext alive: parts taken whole only
// after the resource that cut them is gone still make the data, byte for
// byte.
TEST(Resource, PartPacketsShareTheCiphertextAndOutliveTheResource) {
  Links l;
  Bytes data(464 * 6 + 100);
  l.rng.fill(data);
  auto o = std::make_unique<OutgoingResource>(*OutgoingResource::create(data, std::nullopt, std::nullopt, l.a, false, l.rng, 0));
  ASSERT_GT(o->part_count, 5u);
  auto adv = ResourceAdvertisement::unpack(o->advertisement);
  ASSERT_TRUE(adv);
  auto in = IncomingResource::from_advertisement(*adv, l.b->mdu(), l.b->mtu - 36, 0, kMax);
  ASSERT_TRUE(in);
  Bytes req{0x00};
  req.insert(req.end(), o->hash.begin(), o->hash.end());
  for (const auto& m : o->map_hashes) req.insert(req.end(), m.begin(), m.end());
  auto pkts = o->handle_request(req, l.a, l.rng, 1);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), o->part_count);
  for (std::size_t j = 0; j < pkts->size(); ++j) {
    const OutPacket& p = (*pkts)[j];
    EXPECT_EQ(p.head.size(), 19u);
    EXPECT_EQ(p.tail.owner, o->ciphertext.owner);
    EXPECT_EQ(p.tail.view.data(), o->part(j).data());
    EXPECT_EQ(p.tail.view.size(), o->part(j).size());
  }
  o.reset();
  bool complete = false;
  for (auto& p : *pkts) {
    const Bytes whole = std::move(p).flat();
    complete = in->first.receive_part(payload_of(whole), 2).kind == PartOutcomeKind::Complete;
  }
  ASSERT_TRUE(complete);
  auto got = in->first.assemble(*l.b, nullptr);
  ASSERT_TRUE(got) << resource_error_message(got.error());
  EXPECT_EQ(got->data, data);
}

TEST(Resource, SizesAndHashmapSegments) {
  Links l;
  auto empty = OutgoingResource::create({}, std::nullopt, std::nullopt, l.a, false, l.rng, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.view.size(), 64u);
  EXPECT_EQ(empty->part_count, 1u);

  // 100 parts: 74 hashes advertised, two segments.
  Bytes data(464 * 100 - 60);
  l.rng.fill(data);
  auto o = OutgoingResource::create(data, std::nullopt, std::nullopt, l.a, false, l.rng, 0);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->part_count, 100u);
  EXPECT_EQ(o->segment_count, 2u);
  auto adv = ResourceAdvertisement::unpack(o->advertisement);
  EXPECT_EQ(adv->hashmap.size(), 74u * 4);

  // A 0xFF request naming part 73's hash yields the update for segment 1.
  Bytes req{0xFF};
  req.insert(req.end(), o->map_hashes[73].begin(), o->map_hashes[73].end());
  req.insert(req.end(), o->hash.begin(), o->hash.end());
  auto pkts = o->handle_request(req, l.a, l.rng, 5);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  auto hmu = l.b->decrypt(payload_of(std::move(pkts->front()).flat()));
  ASSERT_TRUE(hmu);
  EXPECT_EQ((*hmu)[32], 0x92);
  EXPECT_EQ((*hmu)[33], 0x01);  // segment 1
  EXPECT_EQ(hmu->size(), 32u + 1 + 1 + 2 + 26 * 4);
  EXPECT_EQ(o->search_start, 0u);
  EXPECT_EQ(o->status, ResourceStatus::Transferring);

  // Request refusals leave the transfer alone.
  Bytes wrong = req;
  wrong[10] ^= 1;
  EXPECT_EQ(o->handle_request(wrong, l.a, l.rng, 6).error(), resource_error::InvalidRequest);
  EXPECT_EQ(o->handle_request(ByteSpan(req).first(36), l.a, l.rng, 6).error(), resource_error::InvalidRequest);
  // A request for part 300's hash is outside the 224-part window.
  Bytes big(464 * 400);
  l.rng.fill(big);
  auto o2 = OutgoingResource::create(big, std::nullopt, std::nullopt, l.a, false, l.rng, 0);
  Bytes far{0x00};
  far.insert(far.end(), o2->hash.begin(), o2->hash.end());
  far.insert(far.end(), o2->map_hashes[300].begin(), o2->map_hashes[300].end());
  EXPECT_TRUE(o2->handle_request(far, l.a, l.rng, 1)->empty());
}

TEST(Resource, AcceptanceLimitsAndPartCount) {
  ResourceAdvertisement a;
  a.transfer_size = 1000;
  a.data_size = 900;
  a.part_count = 4;
  EXPECT_EQ(IncomingResource::from_advertisement(a, 431, 464, 0, kMax).error(), ResourceError::InvalidAdvertisement);
  a.part_count = 3;
  EXPECT_TRUE(IncomingResource::from_advertisement(a, 431, 464, 0, kMax));
  a.transfer_size = 0;
  a.data_size = 0;
  a.part_count = 1;
  EXPECT_TRUE(IncomingResource::from_advertisement(a, 431, 464, 0, kMax));
  // Either declared size above the limit is refused before any allocation.
  a.transfer_size = kMax + 1;
  EXPECT_EQ(IncomingResource::from_advertisement(a, 431, 464, 0, kMax).error(), resource_error::TooLarge);
  a.transfer_size = 1000;
  a.data_size = kMax + 1;
  EXPECT_EQ(IncomingResource::from_advertisement(a, 431, 464, 0, kMax).error(), resource_error::TooLarge);
  EXPECT_EQ(resource_error_message(resource_error::TooLarge), "resource exceeds size limit");
}

// The forms that write into the caller's buffers give the same stream and
// hold the decompressed length to the buffer: exactly full is fine, one
// byte short or a cut stream is refused.
TEST(Resource, Bzip2IntoCallerBuffers) {
  TestRandom rng(5);
  Bytes raw(2000);
  rng.fill(raw);
  const Bytes text = to_bytes("{\"body\":\"" + base64_encode(raw) + "\"}");
  auto whole = bzip2_compress(text);
  ASSERT_TRUE(whole);
  ASSERT_LT(whole->size(), text.size());
  Bytes packed(bzip2_compress_bound(text.size()), 0xEE);
  auto n = bzip2_compress_into(text, packed);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + *n), *whole);
  const ByteSpan stream(packed.data(), *n);

  Bytes out(text.size() + 7, 0xEE);
  auto m = bzip2_decompress_into(stream, out);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + *m), text);
  auto exact = bzip2_decompress_into(stream, std::span(out).first(text.size()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, text.size());
  EXPECT_FALSE(bzip2_decompress_into(stream, std::span(out).first(text.size() - 1)));
  EXPECT_FALSE(bzip2_decompress_into(stream.first(stream.size() - 10), out));
  EXPECT_FALSE(bzip2_decompress_into(ByteSpan(text), out));
  // Too little room for the compressor fails instead of cutting the stream.
  Bytes small(whole->size() - 1);
  EXPECT_FALSE(bzip2_compress_into(text, small));
}

TEST(Resource, DecompressionIsCappedAtTheLimit) {
  // 4 MiB of zeros compresses to a few hundred bytes.
  const Bytes zeros(4u << 20, 0);
  auto bomb = bzip2_compress(zeros);
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 1000u);
  EXPECT_FALSE(bzip2_decompress(*bomb, 1u << 20));
  auto ok = bzip2_decompress(*bomb, 4u << 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, zeros);
  EXPECT_FALSE(bzip2_decompress(ByteSpan(*bomb).first(bomb->size() / 2), 8u << 20));

  // A sender that declares a small data size for a bomb: assembly fails
  // with DecompressionFailed instead of inflating past the cap.
  Links l;
  Bytes body(4);
  body.insert(body.end(), bomb->begin(), bomb->end());
  std::uint8_t iv[16] = {};
  const Bytes ct = *token_encrypt_vec(l.a.derived_key->view(), iv, body);
  IncomingResource in;
  in.status = ResourceStatus::Assembling;
  in.parts = {ct};
  in.part_count = 1;
  in.compressed = true;
  in.data_size = 1000;
  in.max_resource_size = 1u << 20;
  EXPECT_EQ(in.assemble(*l.b).error(), ResourceError::DecompressionFailed);
}

TEST(Resource, TimeoutsAndProofChecks) {
  Links l;
  Bytes data(2000);
  l.rng.fill(data);
  auto o = OutgoingResource::create(data, std::nullopt, std::nullopt, l.a, false, l.rng, 0);
  ASSERT_TRUE(o);
  // Advertisement re-sent after 6 x rtt + 1000, three times; the fourth
  // timeout fails.
  EXPECT_EQ(o->check_timeout(1599, 100).kind, OutgoingTimeoutKind::Idle);
  EXPECT_EQ(o->check_timeout(1600, 100).kind, OutgoingTimeoutKind::ResendAdvertisement);
  EXPECT_EQ(o->check_timeout(3200, 100).kind, OutgoingTimeoutKind::ResendAdvertisement);
  EXPECT_EQ(o->check_timeout(4800, 100).kind, OutgoingTimeoutKind::ResendAdvertisement);
  EXPECT_EQ(o->check_timeout(6400, 100).kind, OutgoingTimeoutKind::Failed);
  EXPECT_EQ(o->validate_proof(Bytes(64)).error(), ResourceError::Cancelled);

  auto o2 = OutgoingResource::create(data, std::nullopt, std::nullopt, l.a, false, l.rng, 0);
  Bytes req{0x00};
  req.insert(req.end(), o2->hash.begin(), o2->hash.end());
  for (const auto& m : o2->map_hashes) req.insert(req.end(), m.begin(), m.end());
  ASSERT_EQ(o2->handle_request(req, l.a, l.rng, 1000)->size(), o2->part_count);
  EXPECT_EQ(o2->status, ResourceStatus::AwaitingProof);
  EXPECT_EQ(*o2->next_deadline_ms(100), 1000u + 10300);
  auto q = o2->check_timeout(11300, 100);
  ASSERT_EQ(q.kind, OutgoingTimeoutKind::QueryProof);
  EXPECT_EQ(q.data.size(), 64u);
  EXPECT_EQ(*o2->next_deadline_ms(100), 11300u + 10800);
  Bytes proof = q.data;
  EXPECT_EQ(o2->validate_proof(ByteSpan(proof).first(63)).error(), resource_error::InvalidProof);
  proof.push_back(0);
  EXPECT_EQ(o2->validate_proof(proof).error(), resource_error::InvalidProof);
  proof.pop_back();
  proof[40] ^= 1;
  EXPECT_EQ(o2->validate_proof(proof).error(), resource_error::InvalidProof);
  proof[40] ^= 1;
  EXPECT_TRUE(o2->validate_proof(proof));

  // Receiver: 3 outstanding, nothing received, rtt 100: 1450 ms.
  ResourceAdvertisement a;
  a.transfer_size = 464 * 3;
  a.data_size = 1000;
  a.part_count = 3;
  a.hashmap = Bytes(12, 1);
  auto in = IncomingResource::from_advertisement(a, 431, 464, 0, kMax);
  ASSERT_TRUE(in);
  IncomingResource& r = in->first;
  EXPECT_EQ(r.outstanding, 3u);
  EXPECT_EQ(*r.next_deadline_ms(100), 1450u);
  std::uint64_t now = 0;
  for (int i = 1; i < 16; ++i) {
    now = *r.next_deadline_ms(100);
    ASSERT_EQ(r.check_timeout(now, 100).kind, IncomingTimeoutKind::Retry) << i;
  }
  EXPECT_EQ(r.check_timeout(*r.next_deadline_ms(100), 100).kind, IncomingTimeoutKind::Failed);
  EXPECT_EQ(r.handle_hashmap_update(Bytes(40)).error(), ResourceError::Cancelled);
  EXPECT_FLOAT_EQ(r.progress(), 0.0f);
}

}  // namespace
}  // namespace orvim::reticulum
