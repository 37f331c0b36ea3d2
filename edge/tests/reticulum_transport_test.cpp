// The mesh transport: its attestation, configuration and identity files,
// rooting of announcing peers (forged, replayed, stale and newer
// attestations, and which refusal an announce wrong in two ways gets), and
// two edges exchanging an envelope over TCP loopback after rooting each
// other, with the blackhole check on the way; sends to one peer sharing one
// link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "edge/core/transport.hpp"
#include "edge/tests/edge_support.hpp"
#include "edge/tests/reticulum_support.hpp"
#include "edge/transport/https/config.hpp"
#include "edge/transport/reticulum/attestation.hpp"
#include "edge/transport/reticulum/identity.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::edge::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = transport::reticulum;
namespace rns = orvim::reticulum;
namespace fs = std::filesystem;

rt::Hash16 announced_destination(const rns::Identity& id) {
  return rns::destination_hash(rns::name_hash("orvim", {"edge"}), id.hash()).bytes;
}

rt::Key32 ed_key(const rns::Identity& id) { return id.ed25519_public(); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// --- attestation -------------------------------------------------------------

TEST(AnnounceAttestation, StatementBindsKeyKeyIdAndEpoch) {
  Signers s;
  auto id = identity_of(s.a, 2);
  rt::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Label, the key's length and the key, the key id's length and the key
  // id, the epoch; lengths and epoch 64-bit big-endian.
  Bytes expected(rt::kAttestationLabel.begin(), rt::kAttestationLabel.end());
  const auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be64(32);
  expected.insert(expected.end(), key.begin(), key.end());
  be64(s.a.key_id.size());
  expected.insert(expected.end(), s.a.key_id.begin(), s.a.key_id.end());
  be64(0x0102030405060708ULL);
  EXPECT_EQ(rt::attestation_signing_bytes(key, s.a.key_id, 0x0102030405060708ULL), expected);
  EXPECT_EQ(expected.size(), 90 + s.a.key_id.size());

  auto text = rt::make_attestation(*id, key, 7);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto read = rt::read_attestation(as_bytes(*text));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  rt::Key32 fed{};
  auto pub = *base64_decode(s.a.ed_pub_b64);
  std::copy(pub.begin(), pub.end(), fed.begin());
  EXPECT_TRUE(rt::verify_attestation(*read, fed).has_value());
  const auto refused = [&](const rt::ReadAttestation& a) {
    auto r = rt::verify_attestation(a, fed);
    return !r && r.error().kind == AttestationVerifyErrorKind::SignatureInvalid &&
           r.error().display() == "attestation signature verification failed" &&
           r.error().code() == "attestation_signature_invalid";
  };
  auto moved = *read;
  moved.record.epoch = 8;
  EXPECT_TRUE(refused(moved));
  auto rekeyed = *read;
  rekeyed.transport_key[0] ^= 1;
  EXPECT_TRUE(refused(rekeyed));
  auto renamed = *read;
  renamed.record.federation_key_id += "x";
  EXPECT_TRUE(refused(renamed));
  // The claimed federation key is not signed.
  auto reclaimed = *read;
  reclaimed.record.federation_pubkey_ed25519_base64 = base64_encode(Bytes(32, 9));
  EXPECT_TRUE(rt::verify_attestation(reclaimed, fed).has_value());
}

TEST(AnnounceAttestation, ReaderRefusesMalformedData) {
  const std::string key = base64_encode(Bytes(32, 1)), sig = base64_encode(Bytes(64, 2));
  auto doc = [](const std::string& k, const std::string& sg) {
    return R"({"transport_identity_pubkey":")" + k + R"(","federation_key_id":"edge-a",)" +
           R"("federation_pubkey_ed25519_base64":"x","epoch":1,"signature":")" + sg + R"("})";
  };
  using K = AttestationVerifyErrorKind;
  struct Case {
    std::string data;
    K kind;
    std::string display_prefix;
    std::string member;
  };
  const Case cases[] = {
      {"", K::Parse, "attestation parse: ", ""},
      {"not json", K::Parse, "attestation parse: ", ""},
      {R"({"epoch":1})", K::Parse, "attestation parse: missing field `", ""},
      {doc(base64_encode(Bytes(31, 1)), sig), K::FieldDecode,
       "attestation field decode: transport_identity_pubkey: expected 32 bytes, got 31", "transport_identity_pubkey"},
      {doc("AAA", sig), K::FieldDecode, "attestation field decode: transport_identity_pubkey: base64: ",
       "transport_identity_pubkey"},
      {doc(key, base64_encode(Bytes(63, 2))), K::FieldDecode,
       "attestation field decode: signature: expected 64 bytes, got 63", "signature"},
  };
  for (const auto& c : cases) {
    auto r = rt::read_attestation(as_bytes(c.data));
    ASSERT_FALSE(r.has_value()) << c.data;
    EXPECT_EQ(r.error().kind, c.kind) << c.data;
    EXPECT_EQ(r.error().display().rfind(c.display_prefix, 0), 0u) << r.error().display();
    EXPECT_EQ(r.error().member, c.member) << c.data;
  }
  EXPECT_TRUE(rt::read_attestation(as_bytes(doc(key, sig))).has_value());
}

// --- configuration and identity ------------------------------------------

// Both address parsers take numeric addresses with a port only: an edge
// listens and dials where it is told, never where a resolver points.
TEST(ReticulumConfig, AddressParsersTakeNumericAddressesWithAPortOnly) {
  for (const char* text : {"localhost:4242", "edge-1.example.org:80", "localhost", "127.0.0.1", "127.0.0.1:", "[::1]",
                           "127.0.0.1:65536", "[::1]:http", "::1", "", "1.2.3:80", "not an address"}) {
    EXPECT_FALSE(rt::SocketAddr::parse(text).has_value()) << text;
    EXPECT_FALSE(transport::https::parse_socket_address(text).has_value()) << text;
  }
  for (const char* example : {"127.0.0.1:4242", "[::1]:4242"}) {
    EXPECT_TRUE(rt::SocketAddr::parse(example).has_value()) << example;
    EXPECT_TRUE(transport::https::parse_socket_address(example).has_value()) << example;
  }
}

TEST(ReticulumConfig, DefaultsAndLocalConflict) {
  auto c = rt::ReticulumTransportConfig::make("id", "edge-a");
  EXPECT_EQ(c.listen_addr.to_string(), "0.0.0.0:4242");
  EXPECT_EQ(c.announce_interval, 300s);
  EXPECT_EQ(c.local_epoch, 0u);
  EXPECT_FALSE(c.enable_transport);
  EXPECT_EQ(rt::SocketAddr::parse("[::1]:80")->to_string(), "[::1]:80");
  EXPECT_FALSE(rt::SocketAddr::parse("localhost:80").has_value());

  for (bool server_first : {true, false}) {
    rns::std_::ReticulumNodeBuilder b;
    rt::LocalNames names;
    ASSERT_TRUE(rt::apply_interface_spec(b, rt::spec::Local{"inst", server_first}, names).has_value());
    auto second = rt::apply_interface_spec(b, rt::spec::Local{"inst", !server_first}, names);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().display().find("Local interface conflict"), std::string::npos);
  }
  rns::std_::ReticulumNodeBuilder b;
  rt::LocalNames names;
  EXPECT_FALSE(rt::apply_interface_spec(b, rt::spec::I2p{}, names).has_value());
  EXPECT_FALSE(rt::apply_interface_spec(b, rt::spec::RNode{"/dev/ttyUSB0", 868000000, 125000, 8, 5, 14}, names));
  auto tcp = rt::apply_interface_spec(b, rt::spec::TcpClient{{"10.0.0.1", 4242}}, names);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->name, "tcp-client-10.0.0.1:4242");
  EXPECT_EQ(tcp->kind, "TCPClientInterface");
}

TEST(ReticulumIdentity, FileIsCreatedPrivateAndReadBack) {
  TempDir tmp;
  const fs::path path = tmp.file("keys/sub/transport.id");
  auto first = rt::load_or_generate_transport_identity_file(path.string());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  auto again = rt::load_or_generate_transport_identity_file(path.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->hash(), first->hash());
  // Nothing but the key file itself is left in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A file that is no 64-byte key is refused as such, however long.
  for (std::size_t size : {0, 63, 65, 5000}) {
    const fs::path bad = tmp.file("bad.id");
    ASSERT_TRUE(orvim::write_file_atomic(bad, Bytes(size, 7), 0600));
    auto refused = rt::load_or_generate_transport_identity_file(bad.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "transport configuration error: parse identity " + bad.string() + ": Invalid key length")
        << size;
  }
}

TEST(ReticulumIdentity, KeystoreAdoptsFileAndRemovesIt) {
  TempDir tmp;
  auto storage = keyring::create_secure_blob_storage("edge-a", tmp.file("keystore"));
  ASSERT_TRUE(storage.has_value());
  keyring::TransportIdentityKeystore keystore(*storage);

  // Any other length is refused with the file's size and left in place,
  // also one longer than the reader takes in.
  for (std::size_t size : {65, 5000}) {
    const fs::path bad = tmp.file("bad.id");
    ASSERT_TRUE(orvim::write_file_atomic(bad, Bytes(size, 7), 0600));
    auto refused = rt::load_or_adopt_keystore_transport_identity(bad.string(), keystore, "edge-bad");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "transport configuration error: adopt: identity " + bad.string() + " is " +
                                             std::to_string(size) + " bytes, expected 64");
    EXPECT_TRUE(fs::exists(bad));
  }

  const fs::path path = tmp.file("transport.id");
  auto from_file = rt::load_or_generate_transport_identity_file(path.string());
  ASSERT_TRUE(from_file.has_value());
  auto adopted = rt::load_or_adopt_keystore_transport_identity(path.string(), keystore, "edge-a");
  ASSERT_TRUE(adopted.has_value()) << adopted.error().display();
  EXPECT_EQ(adopted->hash(), from_file->hash());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(std::none_of(fs::directory_iterator(tmp.file("")), fs::directory_iterator(),
                           [](const fs::directory_entry& e) { return e.path().filename().string().find("transport.id") != std::string::npos; }));
  auto loaded = rt::load_or_adopt_keystore_transport_identity(path.string(), keystore, "edge-a");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->hash(), from_file->hash());

  auto fresh = rt::load_or_adopt_keystore_transport_identity(tmp.file("none.id"), keystore, "edge-new");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->hash(), from_file->hash());
  EXPECT_FALSE(fs::exists(tmp.file("none.id")));
}

// An adoption that died after the keystore took the key but before the
// plaintext file went: the next start loads from the keystore and never
// looks at the file again, so that start is where the copy must go. A file
// holding some other key is nobody's copy of this one and stays.
TEST(ReticulumIdentity, APlaintextCopyLeftByAnInterruptedAdoptionGoesAtTheNextStart) {
  TempDir tmp;
  auto storage = keyring::create_secure_blob_storage("edge-a", tmp.file("keystore"));
  ASSERT_TRUE(storage.has_value());
  keyring::TransportIdentityKeystore keystore(*storage);
  const fs::path path = tmp.file("transport.id");
  auto kept = rt::load_or_generate_transport_identity_file(path.string());
  ASSERT_TRUE(kept.has_value());
  const auto kept_bytes = kept->private_key_bytes();
  ASSERT_TRUE(kept_bytes.has_value());
  ASSERT_TRUE(keystore.store("edge-a", kept_bytes->view()).has_value());  // the adoption's first step only
  const Bytes other(64, 7);
  struct Case {
    ByteSpan file;
    bool removed;
    const char* what;
  };
  for (const Case& c : {Case{kept_bytes->view(), true, "the adopted key"}, Case{other, false, "another key"}}) {
    ASSERT_TRUE(orvim::write_file_atomic(path, c.file, 0600));
    auto loaded = rt::load_or_adopt_keystore_transport_identity(path.string(), keystore, "edge-a");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->hash(), kept->hash()) << c.what;
    EXPECT_EQ(!fs::exists(path), c.removed) << c.what;
  }
}

// --- one edge's transport -------------------------------------------------

rns::ReceivedAnnounce announce_of(const rns::Identity& id, const rt::Hash16& dest, std::string_view app_data) {
  rns::ReceivedAnnounce a;
  a.destination_hash = rns::DestinationHash(dest);
  a.public_key = id.public_key_bytes();
  a.app_data = Bytes(app_data.begin(), app_data.end());
  return a;
}

TEST(ReticulumTransport, StartSizeLimitUnknownPeerAndSecondListen) {
  TempDir tmp;
  Signers s;
  auto r = mesh_edge(tmp, "r", s, s.a, 2, {});
  ASSERT_TRUE(r.transport);
  EXPECT_EQ(r.transport->id(), "orvim-rns-v1");
  auto stats = r.transport->interface_stats(0);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->name, "tcp-server-127.0.0.1:0");
  EXPECT_EQ(stats->kind, "TCPServerInterface");
  EXPECT_TRUE(stats->online);
  EXPECT_FALSE(r.transport->interface_stats(1).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.file("r/reticulum_storage")));
  EXPECT_FALSE(fs::exists(tmp.file("r/reticulum_storage/transport_identity")));

  auto big = r.transport->send(s.b.key_id, Bytes(8388609, 0));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "envelope too large: 8388609 bytes > 8388608");
  auto unknown = r.transport->send("nobody", Bytes(10, 0));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(),
            "destination unreachable: no Reticulum destination known for destination_key_id=nobody (not "
            "directory-resolvable and no announce received)");

  // Two listeners: whichever comes second is refused at once while the
  // first keeps listening until the channel closes. Which one wins is the
  // scheduler's choice, so the test waits for the refusal, not a fixed time.
  auto sink = std::make_shared<InboundChannel>(4);
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::atomic<int> returned{0};
  auto try_listen = [&] {
    auto got = r.transport->listen(sink);
    std::lock_guard l(mu);
    outcomes.push_back(got ? "listened" : got.error().display());
    ++returned;
  };
  std::thread first(try_listen), second(try_listen);
  EXPECT_TRUE(eventually([&] { return returned.load() >= 1; }));
  EXPECT_EQ(returned.load(), 1);
  sink->close();
  first.join();
  second.join();
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"transport configuration error: listen called twice", "listened"}));
}

// With the fallback switched on, a destination known neither from an
// announce nor from the directory is parked for the host instead of failing.
TEST(ReticulumTransport, UnresolvableDestinationGoesToStoreAndForwardWhenSwitchedOn) {
  TempDir tmp;
  Signers s;
  MeshOptions options;
  options.store_and_forward = std::make_shared<StoreAndForward>(std::nullopt, 16, std::nullopt);
  auto r = mesh_edge(tmp, "r", s, s.a, 2, {}, options);
  ASSERT_TRUE(r.transport);
  auto parked = r.transport->send("nobody", Bytes(10, 7));
  ASSERT_TRUE(parked.has_value()) << parked.error().display();
  EXPECT_EQ(parked->kind, SendOutcome::Kind::Queued);
  EXPECT_EQ(options.store_and_forward->pending_count("nobody"), 1u);
  EXPECT_EQ(options.store_and_forward->drain("nobody", 8).at(0).envelope_bytes, Bytes(10, 7));

  auto refused = r.transport->send("nobody", Bytes(17, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "io");
  EXPECT_EQ(refused.error().display(),
            "transport-level i/o error: store-and-forward queue: envelope too large for store-and-forward: 17 bytes "
            "> total budget 16");
  EXPECT_EQ(options.store_and_forward->pending_count("nobody"), 0u);
  r.transport->shutdown();
  r.edge->stop();
}

TEST(ReticulumTransport, StartWithoutFederationSignerFails) {
  TempDir tmp;
  auto config = rt::ReticulumTransportConfig::make(tmp.file("transport.id"), "edge-a");
  config.listen_addr = {"127.0.0.1", 0};
  auto started = rt::ReticulumTransport::start(std::move(config), {});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().display().find("requires a federation signer"), std::string::npos);
}

// Announces crafted here go straight to the rooting step: the node has
// already checked each announce's own signature by then.
TEST(ReticulumTransport, RootingRefusesForgedAndReplayedAttestationsAndKeepsTheNewestEpoch) {
  TempDir tmp;
  Signers s;
  auto r = mesh_edge(tmp, "r", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}});
  ASSERT_TRUE(r.transport);
  auto announces = r.bus->subscribe_announces();
  rns::OsRandomSource rng;
  const rns::Identity a1 = rns::Identity::generate(rng), a2 = rns::Identity::generate(rng),
                      mallory = rns::Identity::generate(rng);
  const auto dest1 = announced_destination(a1), dest2 = announced_destination(a2), dest_m = announced_destination(mallory);
  auto a_signer = identity_of(s.a, 2);
  auto attest = [&](const EdgeIdentity& who, const rns::Identity& id, std::uint64_t epoch) {
    return *rt::make_attestation(who, ed_key(id), epoch);
  };
  // The stranger's key signs a statement that claims edge-a's key id and key.
  EdgeIdentity forger = *identity_of(s.stranger, 4);
  forger.key_id = s.a.key_id;
  auto forged_json = *AnnounceAttestation::from_json(as_bytes(attest(forger, a1, 9)));
  forged_json.federation_pubkey_ed25519_base64 = s.a.ed_pub_b64;
  // edge-a's statement for a1, re-keyed to Mallory's transport key.
  auto rekeyed = *AnnounceAttestation::from_json(as_bytes(attest(*a_signer, a1, 9)));
  rekeyed.transport_identity_pubkey = base64_encode(ed_key(mallory));

  const std::string valid5 = attest(*a_signer, a1, 5);
  struct Step {
    const char* what;
    rns::ReceivedAnnounce announce;
    std::optional<rt::Hash16> cached_dest;  // edge-a's entry afterwards
    std::uint64_t cached_epoch;
  };
  const Step steps[] = {
      {"not an attestation", announce_of(a1, dest1, "hello"), std::nullopt, 0},
      {"forged signature", announce_of(a1, dest1, forged_json.to_json()), std::nullopt, 0},
      {"replayed inside another identity's announce", announce_of(mallory, dest_m, valid5), std::nullopt, 0},
      {"transport key swapped for the announcer's", announce_of(mallory, dest_m, rekeyed.to_json()), std::nullopt, 0},
      {"valid", announce_of(a1, dest1, valid5), dest1, 5},
      {"same epoch from a new identity", announce_of(a2, dest2, attest(*a_signer, a2, 5)), dest1, 5},
      {"newer epoch", announce_of(a2, dest2, attest(*a_signer, a2, 6)), dest2, 6},
      {"older epoch replayed", announce_of(a1, dest1, valid5), dest2, 6},
  };
  for (const auto& step : steps) {
    r.transport->root_announce(step.announce);
    auto entry = r.transport->announce_entry(s.a.key_id);
    ASSERT_EQ(entry.has_value(), step.cached_dest.has_value()) << step.what;
    if (entry) {
      EXPECT_EQ(entry->destination_hash, *step.cached_dest) << step.what;
      EXPECT_EQ(entry->epoch, step.cached_epoch) << step.what;
      EXPECT_EQ(r.transport->key_id_for_destination(*step.cached_dest), s.a.key_id) << step.what;
    }
  }
  EXPECT_FALSE(r.transport->key_id_for_destination(dest_m).has_value());

  // Published: the dropped non-attestation (warning, no peer) and the two roots.
  auto first = announces.try_recv();
  ASSERT_TRUE(first.value.has_value());
  EXPECT_EQ(first.value->severity, EventSeverity::Warning);
  EXPECT_FALSE(first.value->peer_key_id.has_value());
  EXPECT_EQ(first.value->identity_hash, Bytes(dest1.begin(), dest1.end()));
  int rooted = 0;
  while (auto e = announces.try_recv().value) {
    EXPECT_EQ(e->severity, EventSeverity::Info);
    EXPECT_EQ(e->peer_key_id, s.a.key_id);
    ++rooted;
  }
  EXPECT_EQ(rooted, 2);
}

// A directory whose walk answers each key id as the test scripted it.
struct ScriptedRooting final : RootingSource {
  std::map<std::string, persist::federation::RootingVerdict, std::less<>> verdicts;
  persist::federation::RootingVerdict root_binding(std::string_view key_id, std::string_view) override {
    return verdicts.find(key_id)->second;
  }
  Result<persist::federation::ProvenanceChain, persist::federation::RootingRejection> provenance_chain(
      std::string_view) override {
    persist::federation::RootingRejection none;
    none.reason = persist::federation::RootingReason::DirectoryError;
    return unexpected(none);
  }
};

// The warnings of the rooting step, one line each: message, then fields.
struct RootingLog {
  std::mutex mu;
  std::vector<std::string> lines;
  RootingLog() {
    log::set_sink(
        [this](const log::Event& e) {
          if (e.target != "orvim_edge::transport::reticulum" || !e.message.starts_with("announce ")) return;
          std::string line(e.message);
          for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        log::Level::Warn);
  }
  ~RootingLog() { log::clear_sink(); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// An announce wrong in two ways is refused for the check that comes first:
// the walk, the directory's leaf, the transport key, the signature, the
// hybrid policy, and last whether the attestation names the announcing
// identity. The operator reads the same reason however many other faults
// the announce has.
TEST(ReticulumTransport, AnnounceWrongInTwoWaysIsRefusedForTheFirstFailingCheck) {
  namespace fed = persist::federation;
  Signers s;
  const auto rejected = [](fed::RootingReason reason) {
    fed::RootingRejection r;
    r.reason = reason;
    return fed::RootingVerdict{r};
  };
  const auto chain_of = [](std::optional<std::string> leaf_key, bool with_pqc) {
    fed::ProvenanceChain c;
    if (leaf_key) {
      fed::ProvenanceLink leaf;
      leaf.pubkey_ed25519_base64 = *leaf_key;
      if (with_pqc) leaf.pubkey_ml_dsa_65_base64 = leaf.scrub_signature_pqc = "pq";
      c.chain.push_back(leaf);
    }
    return fed::RootingVerdict{c};
  };
  auto rooting = std::make_shared<ScriptedRooting>();
  rooting->verdicts = {
      {"unknown", rejected(fed::RootingReason::UnknownKeyId)},
      {"mismatch", rejected(fed::RootingReason::PubkeyMismatch)},
      {"flaky", rejected(fed::RootingReason::DirectoryError)},
      {"leafless", chain_of(std::nullopt, true)},
      {"bad-leaf", chain_of("AAA", true)},
      {"rooted", chain_of(s.a.ed_pub_b64, true)},
      {"pending", chain_of(s.a.ed_pub_b64, false)},
  };
  TempDir tmp;
  auto r = mesh_edge(tmp, "r", s, s.b, 3, {}, {.policy = rt::HybridPolicy::strict(), .rooting = rooting});
  ASSERT_TRUE(r.transport);

  rns::OsRandomSource rng;
  const rns::Identity id = rns::Identity::generate(rng), other = rns::Identity::generate(rng);
  // edge-a's key signs for whichever key id a case names; the script
  // decides what the walk makes of it.
  const auto attest = [&](const std::string& key_id, const rns::Identity& named, std::uint64_t epoch) {
    EdgeIdentity signer = *identity_of(s.a, 2);
    signer.key_id = key_id;
    return *AnnounceAttestation::from_json(as_bytes(*rt::make_attestation(signer, ed_key(named), epoch)));
  };
  const std::string short_key = base64_encode(Bytes(31, 1)), short_sig = base64_encode(Bytes(63, 2));
  const std::string other_statement = attest("rooted", other, 2).signature;
  const std::string did_not_root =
      "announce rejected: federation key did not root (spoofed transport-identity ↔ federation-key binding) "
      "av=AV-42 key_id=";
  const std::string not_verified =
      "announce rejected: attestation signature did not verify against the directory-confirmed federation key "
      "av=AV-42 key_id=rooted error=";
  struct Case {
    const char* what;
    std::string key_id;
    const rns::Identity* named;  // whose transport key the attestation names
    std::optional<std::string> transport_key, signature;  // replace the members
    std::string logged;
  };
  const Case cases[] = {
      {"unknown key, transport key not base64", "unknown", &id, "AAA", {},
       did_not_root + "unknown kind=rooting_unknown_key_id"},
      {"claimed key differs, short signature", "mismatch", &id, {}, short_sig,
       did_not_root + "mismatch kind=rooting_pubkey_mismatch"},
      {"unknown key, another identity named", "unknown", &other, {}, {},
       did_not_root + "unknown kind=rooting_unknown_key_id"},
      {"directory error, short transport key", "flaky", &id, short_key, {},
       "announce rooting deferred: directory error (retryable, peer not blacklisted) key_id=flaky "
       "kind=rooting_directory_error"},
      {"no leaf, transport key not base64", "leafless", &id, "AAA", {},
       "announce rejected: rooted chain has no leaf av=AV-42 key_id=leafless"},
      {"leaf not 32 bytes, short signature", "bad-leaf", &id, {}, short_sig,
       "announce rejected: directory-confirmed pubkey is not 32-byte base64 av=AV-42 key_id=bad-leaf"},
      {"short transport key, short signature", "rooted", &id, short_key, short_sig,
       "announce rejected: transport-identity pubkey malformed av=AV-42 key_id=rooted "
       "error=transport_identity_pubkey: expected 32 bytes, got 31"},
      {"short signature, another identity named", "rooted", &other, {}, short_sig,
       not_verified + "signature: expected 64 bytes, got 63"},
      {"signature of another statement, another identity named", "rooted", &other, {}, other_statement,
       not_verified + "attestation signature verification failed"},
      {"hybrid-pending under Strict, another identity named", "pending", &other, {}, {},
       "announce rejected: rooted provenance chain is hybrid-pending under Strict policy key_id=pending "
       "policy=Strict"},
      {"another identity named, nothing else wrong", "rooted", &other, {}, {},
       "announce rejected: attestation names another transport identity than the announce av=AV-42 "
       "key_id=rooted"},
  };
  RootingLog log;
  for (const auto& c : cases) {
    auto a = attest(c.key_id, *c.named, 1);
    if (c.transport_key) a.transport_identity_pubkey = *c.transport_key;
    if (c.signature) a.signature = *c.signature;
    r.transport->root_announce(announce_of(id, announced_destination(id), a.to_json()));
    EXPECT_EQ(log.take(), std::vector<std::string>{c.logged}) << c.what;
    EXPECT_FALSE(r.transport->announce_entry(c.key_id).has_value()) << c.what;
  }
  // The announce itself roots: the refusals above are the faults put in.
  r.transport->root_announce(announce_of(id, announced_destination(id), attest("rooted", id, 1).to_json()));
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(r.transport->announce_entry("rooted").has_value());
}

TEST(ReticulumTransport, HybridPendingChainRootsOnlyOutsideStrictPolicy) {
  Signers s;
  // A steward without a post-quantum key, whose registrations carry only the
  // classical signature: the walk roots the chain, which is hybrid-pending.
  const auto classical_only = [&](persist::federation::KeyRecord& k) {
    if (k.key_id == s.steward.key_id) k.pubkey_ml_dsa_65_base64.reset();
    k.scrub_signature_pqc.reset();
  };
  rns::OsRandomSource rng;
  const rns::Identity id = rns::Identity::generate(rng);
  const auto dest = announced_destination(id);
  const std::string data = *rt::make_attestation(*identity_of(s.a, 2), ed_key(id), 1);
  struct Case {
    rt::HybridPolicy policy;
    bool rooted;
  };
  for (const Case& c : {Case{rt::HybridPolicy::strict(), false}, Case{rt::HybridPolicy::ed25519_fallback(), true},
                        Case{rt::HybridPolicy::soft_freshness(60s), true}}) {
    TempDir tmp;
    auto r = mesh_edge(tmp, "r", s, s.b, 3, {}, {.policy = c.policy, .tweak = classical_only});
    ASSERT_TRUE(r.transport);
    r.transport->root_announce(announce_of(id, dest, data));
    EXPECT_EQ(r.transport->announce_entry(s.a.key_id).has_value(), c.rooted) << c.policy.name();
  }
}

// --- two edges over TCP loopback -------------------------------------------

// The node greets a new neighbour with an announce of its own before the
// transport announces anything: that greeting must carry the attestation,
// or the neighbour cannot root it, and the transport's own announce in the
// same second is taken for no news and dropped. A never runs its listener
// here, so the greeting is all B hears.
// B is told it heard A only once A's announce is stored: whatever the news
// starts at once (a durable message made due, its send) finds A in the
// announce cache. It used to be told first, and such a send could fail and
// wait out a whole back-off.
TEST(ReticulumTransport, TheGreetingOfANewNeighbourCarriesTheAttestation) {
  TempDir tmp;
  Signers s;
  auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, {.announce_interval = 300s});
  ASSERT_TRUE(a.edge);
  auto port = a.transport->node().tcp_server_port();
  ASSERT_TRUE(port.has_value());
  auto b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpClient{{"127.0.0.1", *port}}}, {.announce_interval = 300s});
  ASSERT_TRUE(b.edge);
  std::mutex mu;
  std::vector<bool> stored_when_heard;
  b.transport->add_peer_heard_listener([&](const std::string& key_id) {
    if (key_id != s.a.key_id) return;
    const bool stored = b.transport->announce_entry(key_id).has_value();
    std::lock_guard lock(mu);
    stored_when_heard.push_back(stored);
  });
  b.edge->start();
  EXPECT_TRUE(eventually([&] { return b.transport->announce_entry(s.a.key_id).has_value(); }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return !stored_when_heard.empty();
      },
      20s));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::all_of(stored_when_heard.begin(), stored_when_heard.end(), [](bool v) { return v; }));
  }
  stop_mesh(a, b);
}

TEST(ReticulumTransport, EnvelopeFromAReachesBAfterRootingAndBlackholedIdentityIsRefused) {
  TempDir tmp;
  Signers s;
  // B acknowledges what it receives, which exercises the road back to A.
  auto b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, {.acknowledge = true});
  ASSERT_TRUE(b.edge);
  auto port = b.transport->node().tcp_server_port();
  ASSERT_TRUE(port.has_value());
  auto peers = std::make_shared<FakePeers>();
  auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *port}}}, {.peers = peers});
  ASSERT_TRUE(a.edge);
  // The peer directory names another identity for B: the announce cache wins.
  rns::OsRandomSource rng;
  peers->known[s.b.key_id] = {rns::Identity::generate(rng).public_key_bytes(), std::nullopt};

  std::mutex mu;
  std::vector<VerifiedEnvelope> got;
  b.edge->register_handler(MessageType::InlineText, [&](const VerifiedEnvelope& v) -> Result<void, std::string> {
    std::lock_guard lock(mu);
    got.push_back(v);
    return {};
  });
  a.edge->start();
  b.edge->start();
  ASSERT_TRUE(eventually(
      [&] { return a.transport->announce_entry(s.b.key_id) && b.transport->announce_entry(s.a.key_id); }, 30s));
  EXPECT_EQ(a.transport->announce_entry(s.b.key_id)->destination_hash, b.transport->announce_destination());

  auto sent = a.edge->send(s.b.key_id, InlineTextBody{"over the mesh"});
  ASSERT_TRUE(is_delivered(sent)) << sent.display();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].envelope.body, "{\"text\":\"over the mesh\"}");
    EXPECT_EQ(got[0].envelope.signing_key_id, s.a.key_id);
    EXPECT_EQ(got[0].sender_key_id, s.a.key_id);
    EXPECT_EQ(got[0].transport_id, "orvim-rns-v1");
  }
  // An ephemeral text is not answered with a receipt (its sender has no
  // queue entry to close).
  EXPECT_EQ(a.edge->metrics().envelopes_received_total.count("DeliveryAttestation"), 0u);

  // Peers known only to the directory: by the explicit hash of their
  // federation key, else by their announced destination. The bytes are no
  // envelope; the transport delivers them all the same (B's edge refuses them).
  std::array<std::uint8_t, 32> b_federation_key{};
  const Bytes b_fed = *base64_decode(s.b.ed_pub_b64);
  std::copy(b_fed.begin(), b_fed.end(), b_federation_key.begin());
  peers->known["b-explicit"] = {b.transport->transport_public_key(), b_federation_key};
  peers->known["b-announced"] = {b.transport->transport_public_key(), std::nullopt};
  for (const char* key : {"b-explicit", "b-announced"}) {
    auto raw = a.transport->send(key, as_bytes(std::string_view("not an envelope")));
    ASSERT_TRUE(raw.has_value()) << key << ": " << raw.error().display();
    EXPECT_EQ(raw->kind, SendOutcome::Kind::Delivered) << key;
  }

  // Rules name identities: one naming B's destination hash does not match,
  // nor does one naming B's identity that has expired.
  const auto& pk = b.transport->transport_public_key();
  const rns::Hash16 b_identity = rns::identity_hash_from_keys(ByteSpan(pk).first(32), ByteSpan(pk).subspan(32));
  const auto b_dest = b.transport->announce_destination();
  ASSERT_TRUE(a.store.dir->blackhole_upsert(b_dest, std::nullopt, std::string_view("destination, not identity")));
  ASSERT_TRUE(a.store.dir->blackhole_upsert(b_identity, UtcTime::from_unix_seconds(utc_now().seconds - 1), std::nullopt));
  auto still = a.edge->send(s.b.key_id, InlineTextBody{"rules that do not match"});
  ASSERT_TRUE(is_delivered(still)) << still.display();

  ASSERT_TRUE(a.store.dir->blackhole_upsert(b_identity, std::nullopt, std::nullopt));
  auto refused = a.edge->send(s.b.key_id, InlineTextBody{"to a blackholed peer"});
  ASSERT_TRUE(refused.transport.has_value());
  EXPECT_EQ(refused.transport->kind, TransportErrorKind::PeerBlackholed);
  EXPECT_EQ(refused.transport->identity_hash, Bytes(b_identity.begin(), b_identity.end()));
  EXPECT_NE(refused.display().find("reason=None until=None"), std::string::npos);
  auto rules = a.store.dir->blackhole_list();
  ASSERT_TRUE(rules.has_value());
  for (const auto& rule : *rules) {
    EXPECT_EQ(rule.hits, rule.identity_hash == Bytes(b_identity.begin(), b_identity.end()) ? 1u : 0u);
  }
  // A's send returns on B's proof of the resource; B's pump hands it on after.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2u;
  }));

  stop_mesh(a, b);
}


// Received envelopes reach the inbound channel from B's listen loop and,
// once the link's sender is known, from B's node threads directly: either
// way, those of one link arrive in the order they were sent, named by
// their sender.
TEST(ReticulumTransport, ALinksEnvelopesReachTheInboundChannelInOrder) {
  TempDir tmp;
  Signers s;
  auto b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}});
  ASSERT_TRUE(b.edge);
  auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *b.transport->node().tcp_server_port()}}});
  ASSERT_TRUE(a.edge);
  auto sink = std::make_shared<InboundChannel>(256);
  std::thread listener([&] { (void)b.transport->listen(sink); });
  a.edge->start();
  const bool rooted = eventually(
      [&] { return a.transport->announce_entry(s.b.key_id) && b.transport->announce_entry(s.a.key_id); }, 30s);
  constexpr int kEnvelopes = 40;
  std::vector<std::string> sent;
  for (int i = 0; rooted && i < kEnvelopes; ++i) {
    sent.push_back("envelope " + std::to_string(i));
    auto r = a.transport->send(s.b.key_id, as_bytes(std::string_view(sent.back())));
    EXPECT_TRUE(r.has_value() && r->kind == SendOutcome::Kind::Delivered) << i;
  }
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    auto item = sink->take();
    if (!item) break;
    got.emplace_back(item->bytes.begin(), item->bytes.end());
    EXPECT_EQ(item->sender_key_id, std::optional<std::string>(s.a.key_id)) << got.back();
  }
  sink->close();
  b.transport->shutdown();
  listener.join();
  a.transport->shutdown();
  a.edge->stop();
  ASSERT_TRUE(rooted);
  EXPECT_EQ(got, sent);
}

// A sends to B over TCP loopback once B's announce is rooted; the bytes are
// no envelope, the transport carries them all the same.
struct LinkPair {
  TempDir tmp;
  Signers s;
  MeshEdge a, b;
  const Bytes payload = Bytes(3000, 0x42);

  // `before_start` runs once both edges exist, before either listens.
  // `b_options`: B's own (a test that must not hear B mid-send makes B
  // announce only at its start and to a new neighbour).
  bool start(const std::function<void()>& before_start = {}, MeshOptions b_options = {}, MeshOptions a_options = {}) {
    b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, std::move(b_options));
    if (!b.edge || !b.transport->node().tcp_server_port()) return false;
    a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *b.transport->node().tcp_server_port()}}},
                  std::move(a_options));
    if (!a.edge) return false;
    if (before_start) before_start();
    a.edge->start();
    b.edge->start();
    return eventually([&] { return a.transport->announce_entry(s.b.key_id).has_value(); }, 30s);
  }
  // Waits until B has rooted A and A has heard nothing of B for `quiet`: B
  // answers A's first announce with one of its own, and that answer, heard
  // while a send waits on its link, makes the send give the link up for a
  // fresh one.
  bool settle(std::chrono::milliseconds quiet = 3s) {
    using C = std::chrono::steady_clock;
    std::atomic<C::rep> last{C::now().time_since_epoch().count()};
    const auto id = a.transport->add_peer_heard_listener(
        [&](const std::string&) { last = C::now().time_since_epoch().count(); });
    const bool calm =
        eventually([&] { return b.transport->announce_entry(s.a.key_id).has_value(); }, 30s) &&
        eventually([&] { return C::now() - C::time_point(C::duration(last.load())) >= quiet; }, 30s);
    a.transport->remove_peer_heard_listener(id);
    return calm;
  }
  Result<SendOutcome, TransportError> send() { return a.transport->send(s.b.key_id, payload); }
  // The one link A holds; none when it holds another number.
  std::optional<rt::Hash16> only_link() const {
    auto ids = a.transport->established_link_ids();
    if (ids.size() != 1) return std::nullopt;
    return ids[0];
  }
  void close_from_b(const rt::Hash16& link) {
    auto out = b.transport->node().with_node([&](rns::ProtocolNode& p) { return p.teardown_link(rns::LinkId(link)); });
    ASSERT_TRUE(b.transport->node().submit(std::move(out)).has_value());
  }
  ~LinkPair() {
    if (a.edge && b.edge) stop_mesh(a, b);
  }
};

// Sends to one peer share one link: one after another, all at once from
// several threads (no second link while the first is busy), and after the
// peer closes that link the next send opens a new one.
TEST(ReticulumTransport, SendsToOnePeerShareOneLinkAndANewOneFollowsATornDownLink) {
  LinkPair p;
  ASSERT_TRUE(p.start());
  for (int i = 0; i < 5; ++i) {
    auto sent = p.send();
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_EQ(p.a.transport->node_link_count(), 1u) << "after send " << i;
  }
  const auto first = p.only_link();
  ASSERT_TRUE(first);

  // A's event bus names every link A's node establishes: none may be
  // established while four threads send at once.
  auto link_events = p.a.bus->subscribe_links();
  std::atomic<int> delivered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto sent = p.send();
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        if (sent) ++delivered;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(delivered.load(), 12);
  int established = 0;
  for (auto r = link_events.try_recv(); r.value || r.lagged; r = link_events.try_recv()) {
    EXPECT_EQ(r.lagged, 0u);
    if (r.value && r.value->message == "link established") ++established;
  }
  EXPECT_EQ(established, 0);
  EXPECT_EQ(p.only_link(), first);
  EXPECT_EQ(p.a.transport->idle_link_count(), 1u);

  // B closes the link; once A has heard it, a send opens another one.
  p.close_from_b(*first);
  ASSERT_TRUE(eventually([&] { return p.a.transport->node_link_count() == 0; }, 30s));
  auto again = p.send();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  const auto second = p.only_link();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(p.a.transport->idle_link_count(), 1u);
}

// B's node is busy past A's establishment timeout when A's link request
// arrives (a lost request on a lossy path has the same effect): A re-keys the
// link under a new id and B's answer to the retry establishes it. The send
// carries its envelope on that link, which A's events still name by the id
// open_link gave.
TEST(ReticulumTransport, ASendCarriesOnALinkReKeyedByAnEstablishmentRetry) {
  LinkPair p;
  // No announce of B may make A's send give this link up and open another.
  ASSERT_TRUE(p.start({}, {.announce_interval = 300s}));
  ASSERT_TRUE(p.settle());
  std::atomic<bool> held{false};
  std::thread busy([&] { hold_until_link_retried(*p.b.transport, *p.a.transport, held); });
  while (!held) std::this_thread::sleep_for(1ms);
  auto sent = p.send();
  busy.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->kind, SendOutcome::Kind::Delivered);
  const auto link = p.only_link();
  ASSERT_TRUE(link);
  const bool rekeyed = p.a.transport->node().with_node([&](rns::ProtocolNode& n) {
    const rns::Link* l = n.find_link(rns::LinkId(*link));
    return l && l->link_id != rns::LinkId(*link);
  });
  EXPECT_TRUE(rekeyed) << "the link was established without a retry; the test proves nothing";
}

// A kept link is reused while it is young and replaced by the first send
// that finds it up for its maximum age, so that no relay on the way (which
// forgets a link 15 min after its proof, busy or not) cuts it under a send.
TEST(ReticulumTransport, AKeptLinkIsReplacedOnceItHasBeenUpForItsMaximumAge) {
  LinkPair p;
  // Neither side announces after its start: a peer heard mid-send has its
  // envelope sent again on a fresh link, which would replace the link too.
  ASSERT_TRUE(p.start({}, {.announce_interval = 300s}, {.announce_interval = 300s, .max_link_age = 2s}));
  ASSERT_TRUE(p.send().has_value());
  const auto began = std::chrono::steady_clock::now();
  const auto first = p.only_link();
  ASSERT_TRUE(first);
  ASSERT_TRUE(p.send().has_value());
  EXPECT_EQ(p.only_link(), first);
  ASSERT_TRUE(eventually(
      [&] {
        auto sent = p.send();
        EXPECT_TRUE(sent.has_value()) << sent.error().display();
        return p.only_link() != first;
      },
      30s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  // The old link is closed, not left beside the new one.
  ASSERT_TRUE(eventually([&] { return p.only_link().has_value(); }, 30s));
  EXPECT_NE(p.only_link(), first);
}

// The link dies under a send while another send to the same peer waits for
// its turn: the first fails with Io (what the durable queue retries later),
// the waiter is delivered over a new link, and A keeps only that one.
TEST(ReticulumTransport, ALinkClosedMidSendFailsThatSendAndTheNextTurnOpensANewLink) {
  LinkPair p;
  // B's periodic announce, heard while A's send waits on the held link, would
  // send the envelope again on a fresh link and close this one.
  ASSERT_TRUE(p.start({}, {.announce_interval = 300s}));
  ASSERT_TRUE(p.send().has_value());
  const auto first = p.only_link();
  ASSERT_TRUE(first);
  // B holds the next advertisement on this link unanswered until it closes it.
  ASSERT_TRUE(p.b.transport->node().set_resource_strategy(rns::LinkId(*first), rns::resource_strategy::AcceptApp));

  std::vector<Result<SendOutcome, TransportError>> results(2, unexpected(TransportError::io("not sent")));
  std::vector<std::thread> senders;
  for (auto& r : results) senders.emplace_back([&] { r = p.send(); });
  const bool held = eventually(
      [&] {
        return p.b.transport->node().with_node([&](rns::ProtocolNode& n) {
          auto it = n.links().find(rns::LinkId(*first));
          return it != n.links().end() && it->second.pending_advertisement.has_value();
        });
      },
      30s);
  // Closed and joined whatever was seen: a failed check must not leave the
  // senders running.
  p.close_from_b(*first);
  for (auto& t : senders) t.join();
  ASSERT_TRUE(held);

  int delivered = 0;
  for (const auto& r : results) {
    if (r) {
      ++delivered;
    } else {
      EXPECT_EQ(r.error().kind, TransportErrorKind::Io) << r.error().display();
    }
  }
  EXPECT_EQ(delivered, 1);
  const auto second = p.only_link();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(p.a.transport->idle_link_count(), 1u);
}

// B is heard again while A's send on the kept link waits for B's proof. B has
// asked for the parts, so its end of the link is alive: the envelope crosses
// once, on that link, and no fresh link is opened for it.
TEST(ReticulumTransport, APeerHeardAgainAfterItAskedForTheTransferIsWaitedFor) {
  LinkPair p;
  // Heard again below on purpose, not by B's periodic announce.
  ASSERT_TRUE(p.start({}, {.announce_interval = 300s}));
  ASSERT_TRUE(p.send().has_value());
  const auto first = p.only_link();
  ASSERT_TRUE(first);
  std::atomic<int> heard{0};
  const auto listener = p.a.transport->add_peer_heard_listener([&](const std::string&) { ++heard; });
  auto link_events = p.a.bus->subscribe_links();
  const rns::LinkId link(*first);
  // Many parts, so that B asks for them window by window.
  const Bytes large(64 * 1024, 0x5a);

  // A's node is held from B's first request on, so B's proof waits while A
  // hears B again; whether the send goes again is decided in that time. A
  // round whose transfer ended before the hold is tried again.
  bool exercised = false;
  for (int round = 0; round < 20 && !exercised; ++round) {
    std::atomic<bool> done{false};
    Result<SendOutcome, TransportError> sent = unexpected(TransportError::io("not sent"));
    std::thread sender([&] {
      sent = p.a.transport->send(p.s.b.key_id, large);
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done && !exercised && std::chrono::steady_clock::now() < until) {
      p.a.transport->node().with_node([&](rns::ProtocolNode& n) {
        const rns::Link* l = n.find_link(link);
        const auto* out = l ? l->outgoing_resource.get() : nullptr;
        if (!out || done ||
            (out->status != rns::ResourceStatus::Transferring && out->status != rns::ResourceStatus::AwaitingProof))
          return;
        exercised = true;
        const int before = heard;
        rns::NodeOutput again;
        again.events.emplace_back(rns::node_event::LinkIdentified{link, p.b.transport->node().identity().hash()});
        ASSERT_TRUE(p.a.transport->node().submit(std::move(again)).has_value());
        EXPECT_TRUE(eventually([&] { return heard > before; }, 10s));
        // Time for the send's wait to wake on the heard count and act: a send
        // that went again would close the link and open another. Nothing
        // here waits for it to have acted, so a machine too slow to act
        // within it makes the round prove nothing rather than fail.
        std::this_thread::sleep_for(100ms);
      });
    }
    sender.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_EQ(sent->kind, SendOutcome::Kind::Delivered);
  }
  p.a.transport->remove_peer_heard_listener(listener);
  ASSERT_TRUE(exercised);
  for (auto r = link_events.try_recv(); r.value || r.lagged; r = link_events.try_recv()) {
    EXPECT_NE(r.value ? r.value->message : "", "link established");
  }
  EXPECT_EQ(p.only_link(), first);
}

// The end of a transfer no send waits for any more may still be reported:
// its proof was on the way when the send gave up, or went again on a fresh
// link because the peer was heard mid-transfer (a peer announcing every
// second is heard during some transfer every few seconds). Such an end
// leaves nothing behind; a kept link busy for days would otherwise gather
// one entry per late end.
TEST(ReticulumTransport, EndsOfTransfersNoSendWaitsForLeaveNothingBehind) {
  LinkPair p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.send().has_value());
  const auto link = p.only_link();
  ASSERT_TRUE(link);
  // Late ends of transfers of A's, proved and failed, as A's node reports them.
  rns::NodeOutput late;
  for (std::uint8_t i = 0; i < 64; ++i) {
    rns::Hash32 resource{};
    resource.fill(i);
    if (i % 2) {
      late.events.emplace_back(
          rns::node_event::ResourceCompleted{rns::LinkId(*link), resource, {}, std::nullopt, true, 1, 1});
    } else {
      late.events.emplace_back(
          rns::node_event::ResourceFailed{rns::LinkId(*link), resource, rns::ResourceError::Timeout, true});
    }
  }
  ASSERT_TRUE(p.a.transport->node().submit(std::move(late)).has_value());
  for (int i = 0; i < 3; ++i) {
    auto sent = p.send();
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
  }
  EXPECT_EQ(p.a.transport->awaited_transfer_count(), 0u);
  EXPECT_EQ(p.only_link(), link);
}

// What the listen loops publish: B's start, and on both sides the link A
// opens, A identifying itself on it, and its close by B (Normal where it was
// closed, PeerClosed on the other side, a warning), then B's loop ending.
TEST(ReticulumTransport, ListenLoopReportsItsStartEachLinkAndItsEndOnTheEventBus) {
  using Events = decltype(std::declval<EventBus&>().subscribe_links());
  LinkPair p;
  std::optional<Events> a_links, b_links, b_interfaces;
  ASSERT_TRUE(p.start([&] {
    a_links = p.a.bus->subscribe_links();
    b_links = p.b.bus->subscribe_links();
    b_interfaces = p.b.bus->subscribe_interfaces();
  }));
  ASSERT_TRUE(p.send().has_value());
  const auto link = p.only_link();
  ASSERT_TRUE(link);
  p.close_from_b(*link);

  std::map<std::string, std::vector<NetworkEvent>> seen;  // by side
  auto collect = [&](const std::string& side, Events& events, std::string_view last) {
    for (auto r = events.try_recv(); r.value || r.lagged; r = events.try_recv()) {
      EXPECT_EQ(r.lagged, 0u);
      if (r.value) seen[side].push_back(*r.value);
    }
    return !seen[side].empty() && seen[side].back().message == last;
  };
  ASSERT_TRUE(eventually([&] { return collect("a links", *a_links, "link closed: PeerClosed"); }, 30s));
  ASSERT_TRUE(eventually([&] { return collect("b links", *b_links, "link closed: Normal"); }, 30s));
  p.b.transport->shutdown();
  ASSERT_TRUE(eventually(
      [&] { return collect("b interfaces", *b_interfaces, "Reticulum transport listen loop exited"); }, 30s));

  struct Want {
    NetworkEventKind kind;
    EventSeverity severity;
    std::string message;
    bool names_link;
    std::optional<std::string> peer;
  };
  const Bytes link_bytes(link->begin(), link->end());
  const auto& a_key = p.a.transport->transport_public_key();
  const std::string a_identity =
      hex_encode(rns::identity_hash_from_keys(ByteSpan(a_key).first(32), ByteSpan(a_key).subspan(32)));
  const std::map<std::string, std::vector<Want>> want = {
      {"a links",
       {{NetworkEventKind::LinkEstablished, EventSeverity::Info, "link established", true, std::nullopt},
        {NetworkEventKind::LinkDropped, EventSeverity::Warning, "link closed: PeerClosed", true, std::nullopt}}},
      {"b links",
       {{NetworkEventKind::LinkEstablished, EventSeverity::Info, "link established", true, std::nullopt},
        {NetworkEventKind::LinkEstablished, EventSeverity::Info, "link identified", true, a_identity},
        {NetworkEventKind::LinkDropped, EventSeverity::Info, "link closed: Normal", true, std::nullopt}}},
      {"b interfaces",
       {{NetworkEventKind::TransportUp, EventSeverity::Info,
         "Reticulum transport listening on 127.0.0.1:0 (dest " + hex_encode(p.b.transport->own_destination()) + ")",
         false, std::nullopt},
        {NetworkEventKind::TransportDown, EventSeverity::Info, "Reticulum transport listen loop exited", false,
         std::nullopt}}},
  };
  for (const auto& [side, events] : want) {
    std::vector<NetworkEvent> mine;  // the transport's own, in order
    for (const auto& e : seen[side]) {
      if (e.transport_id == "orvim-rns-v1") mine.push_back(e);
    }
    ASSERT_EQ(mine.size(), events.size()) << side;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(mine[i].kind, events[i].kind) << side << " " << i;
      EXPECT_EQ(mine[i].severity, events[i].severity) << side << " " << i;
      EXPECT_EQ(mine[i].message, events[i].message) << side << " " << i;
      EXPECT_EQ(mine[i].link_id, events[i].names_link ? std::optional<Bytes>(link_bytes) : std::nullopt)
          << side << " " << i;
      EXPECT_EQ(mine[i].peer_key_id, events[i].peer) << side << " " << i;
    }
  }
}

}  // namespace
}  // namespace orvim::edge::testing
