// Signing identities of the engine: the local signer (seed files, both-or-
// neither PQC half, hybrid signatures that verify), the local-signer adapter
// with its fixed answers and refusals, the keyring signer's storage report,
// and which signer the engine signs with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/key_id.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/bootstrap.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/engine/local_signer_adapter.hpp"
#include "persist/verify/hybrid_verify.hpp"
#include "base/codec.hpp"

namespace orvim::persist::engine {
namespace {

// Scratch directory for one test, named from the process id and the running test's name so that
// parallel processes and different tests do not share files. It must be created inside a running
// test, because current_test_info() is null outside one.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("engine_signer_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an interrupted run can leave a directory of the same name. Tests
    // that rely on a file being absent need an empty start.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Writes len bytes counting up from fill and wrapping at 256, so file("ed.seed", 32, 3) holds 3
  // to 34. The same arguments give the same bytes, which makes the seeds repeatable. The name may
  // contain subfolders, but they must exist already, as ofstream creates none.
  std::string file(const std::string& name, std::size_t len, std::uint8_t fill) const {
    const auto p = path_ / name;
    std::ofstream f(p, std::ios::binary);
    for (std::size_t i = 0; i < len; ++i) f.put(static_cast<char>(fill + i));
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(EngineLocalSigner, HybridSignatureVerifiesWithBothHalves) {
  TempDir dir;
  const auto ed = dir.file("ed.seed", 32, 3);
  // The fills give the ranges 3 to 34 and 40 to 71, so the two seeds have no byte in common and
  // swapped halves could not pass unnoticed.
  const auto pq = dir.file("pq.seed", 32, 40);
  auto s = LocalSigner::from_key_files("node", ed, "node-pq", pq);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // This reference borrows from the pointer held in s, so s has to stay alive and unchanged for
  // the rest of the test.
  const auto& signer = **s;
  EXPECT_EQ(signer.derived_key_id(), crypto::derive_key_id("node", signer.public_key()));

  const Bytes msg = to_bytes("canonical bytes of a record");
  auto sig = signer.sign_hybrid(msg);
  ASSERT_TRUE(sig.has_value());
  // The sizes are asserted before any verification, so a malformed signature stops the test here
  // rather than showing up as a vague verify failure.
  ASSERT_EQ(sig->ed25519.size(), 64u);
  ASSERT_EQ(sig->ml_dsa_65.size(), 3309u);
  EXPECT_EQ(crypto::verify_ed25519(signer.public_key(), msg, sig->ed25519).value_or(false), true);
  // The post-quantum half covers message ‖ Ed25519 signature, as every
  // hybrid verifier expects; over the message alone it does not verify.
  EXPECT_EQ(crypto::mldsa65_verify(*signer.pqc_public_key(), concat(msg, sig->ed25519), sig->ml_dsa_65).value_or(false),
            true);
  // The fallback is true here, unlike in the checks that expect success: a verifier error would
  // then fail the test. It passes on a definite "does not verify" alone.
  EXPECT_EQ(crypto::mldsa65_verify(*signer.pqc_public_key(), msg, sig->ml_dsa_65).value_or(true), false);
  // The same signature now goes through the base64 interface under the strict policy. The outcome
  // kind is checked as well as success, so an acceptance of another kind would not pass.
  auto checked = verify::verify_hybrid(msg, base64_encode(sig->ed25519), base64_encode(sig->ml_dsa_65),
                                       base64_encode(signer.public_key()), base64_encode(*signer.pqc_public_key()),
                                       verify::HybridPolicy::strict());
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->kind, verify::HybridOutcomeKind::HybridVerified);
  // The same seeds give the same identity and deterministic signatures.
  auto again = LocalSigner::from_key_files("node", ed, "node-pq", pq);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->public_key(), signer.public_key());
  // Comparing the ML-DSA bytes needs deterministic signing. A randomised signer would still
  // produce signatures that verify, yet would fail here.
  EXPECT_EQ((*again)->sign_hybrid(msg)->ml_dsa_65, sig->ml_dsa_65);

  // Without the post-quantum half only the classical operations work.
  auto classical = LocalSigner::from_key_files("node", ed, std::nullopt, std::nullopt);
  ASSERT_TRUE(classical.has_value());
  EXPECT_FALSE((*classical)->pqc_public_key().has_value());
  // Equality with the hybrid's first half shows that sign_hybrid applies Ed25519 to the bare
  // message, with nothing prepended or appended.
  EXPECT_EQ((*classical)->sign_ed25519(msg).value(), sig->ed25519);
  // Both calls must give the same error: without a post-quantum key sign_hybrid refuses outright
  // and does not hand back an Ed25519 half alone.
  for (auto r : {(*classical)->pqc_sign(msg).error(), (*classical)->sign_hybrid(msg).error()}) {
    EXPECT_EQ(r.kind, LocalSignerErrorKind::PqcNotConfigured);
    EXPECT_EQ(r.message, "PQC local not configured (set pqc_key_id + pqc_key_path)");
    EXPECT_TRUE(r.is_invalid_argument());
  }
}

TEST(EngineLocalSigner, LoadRefusalsCarryTheirTexts) {
  TempDir dir;
  const auto good = dir.file("good.seed", 32, 1);
  const auto short_seed = dir.file("short.seed", 31, 1);
  // The expected text names the full 70000 bytes, so a loader that stopped reading early and
  // reported the length it had reached would fail this case.
  const auto long_seed = dir.file("long.seed", 70000, 1);
  const auto missing = (dir.path() / "missing.seed").string();
  struct Case {
    std::string name;
    std::string key_path;
    std::optional<std::string> pqc_id, pqc_path;
    LocalSignerErrorKind kind;
    // Compared as a prefix. For an unreadable file the expected text ends after the colon, since
    // the reason that follows is not pinned by the test.
    std::string message;
    // Expected result of is_invalid_argument(). It is true for a classical seed of the wrong
    // length and for half of a PQC pair, and false when a file cannot be read or the PQC seed
    // fails to load.
    bool value_error;
  };
  // The PQC cases use the good classical seed, so their refusal can come from the PQC arguments
  // alone. The 31-byte file shows the difference in wrapping: as classical seed it gives
  // SeedWrongLength, as PQC seed it gives PqcSeedLoad with the same length text behind a prefix,
  // and no longer counts as an invalid argument.
  const std::vector<Case> cases = {
      {"short", short_seed, std::nullopt, std::nullopt, LocalSignerErrorKind::SeedWrongLength,
       "seed wrong length: got 31 bytes from " + short_seed + ", expected 32", true},
      {"long", long_seed, std::nullopt, std::nullopt, LocalSignerErrorKind::SeedWrongLength,
       "seed wrong length: got 70000 bytes from " + long_seed + ", expected 32", true},
      {"missing", missing, std::nullopt, std::nullopt, LocalSignerErrorKind::SeedRead, "seed read (" + missing + "): ",
       false},
      {"pqc id only", good, "pq", std::nullopt, LocalSignerErrorKind::PqcPairing,
       "pqc_key_id and pqc_key_path must both be provided or both omitted", true},
      {"pqc path only", good, std::nullopt, good, LocalSignerErrorKind::PqcPairing,
       "pqc_key_id and pqc_key_path must both be provided or both omitted", true},
      {"pqc missing", good, "pq", missing, LocalSignerErrorKind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + missing + "): ", false},
      {"pqc short", good, "pq", short_seed, LocalSignerErrorKind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + short_seed + "): seed wrong length: got 31 bytes from " + short_seed +
           ", expected 32",
       false},
  };
  for (const auto& c : cases) {
    auto r = LocalSigner::from_key_files("node", c.key_path, c.pqc_id, c.pqc_path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().is_invalid_argument(), c.value_error) << c.name;
  }
  EXPECT_EQ(LocalSignerError::no_local_signer().message,
            "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
            "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().");
  // The classical_sign prefix comes back in the engine tests below, where local_derived_key_id
  // failures are reported through it.
  EXPECT_EQ(LocalSignerError::classical_sign("x").message, "classical (Ed25519) sign: x");
  EXPECT_EQ(LocalSignerError::pqc_sign("y").message, "PQC sign: y");
}

TEST(EngineLocalSigner, AdapterAnswersAndRefusals) {
  SecretBytes seed(32);
  // The largest value is 31 * 7 = 217, so the cast to a byte loses nothing and the 32 seed bytes
  // are all different.
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  // The last two arguments leave out the PQC half, so the adapter is tested over a purely
  // classical signer.
  auto local = LocalSigner::from_seeds("transport-id", seed, std::nullopt, nullptr);
  ASSERT_TRUE(local.has_value());
  LocalSignerAdapter a(*local);
  EXPECT_EQ(a.algorithm(), crypto::ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(a.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(a.storage_descriptor(), keyring::StorageDescriptor{keyring::InMemoryStorage{}});
  EXPECT_EQ(a.key_alias(), "transport-id");
  // Equal data pointers show that the alias is a view into the local signer's own key id, so it is
  // valid only as long as that signer's string is.
  EXPECT_EQ(a.key_alias().data(), (*local)->key_id().data());  // no copy
  EXPECT_EQ(a.public_key().value(), (*local)->public_key());
  const Bytes msg = to_bytes("hello");
  auto sig = a.sign(msg);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(crypto::verify_ed25519((*local)->public_key(), msg, *sig).value_or(false), true);

  // Checks the error kind and the whole text, in which the operation name is the one variable
  // part.
  const auto expect_refused = [](const keyring::KeyringError& e, const std::string& op) {
    EXPECT_EQ(e.kind, keyring::KeyringErrorKind::NotSupported);
    EXPECT_EQ(e.message(), "Operation not supported: " + op + " (not supported by the local-signer adapter)");
  };
  expect_refused(a.attestation().error(), "attestation");
  // The challenge variant is refused under the plain name "attestation", not under a name of its
  // own.
  expect_refused(a.attestation_for_challenge(msg).error(), "attestation");
  expect_refused(a.generate_key().error(), "generate_key");
  expect_refused(a.key_exists().error(), "key_exists");
  expect_refused(a.delete_key().error(), "delete_key");
}

// A keyring signer that only describes itself.
class DescribedSigner final : public keyring::HardwareSigner {
 public:
  // With fail set, public_key and sign return "key not found" for "deploy", while the descriptor,
  // the algorithm and key_exists go on answering normally. That lets an engine open over a key
  // that cannot be used.
  DescribedSigner(keyring::StorageDescriptor d, crypto::ClassicalAlgorithm alg, bool fail = false)
      : d_(std::move(d)), alg_(alg), fail_(fail) {}
  crypto::ClassicalAlgorithm algorithm() const override { return alg_; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  Result<Bytes, keyring::KeyringError> public_key() const override {
    if (fail_) return unexpected(keyring::KeyringError::key_not_found("deploy"));
    // Filler rather than a real key; the length is what counts. It is 32 bytes for Ed25519 and 65
    // for the other algorithm, and the 65 turns up in the engine's refusal text below. The value 4
    // is repeated where the expected derived key id is computed.
    return Bytes(alg_ == crypto::ClassicalAlgorithm::Ed25519 ? 32 : 65, 4);
  }
  Result<Bytes, keyring::KeyringError> sign(ByteSpan) const override {
    if (fail_) return unexpected(keyring::KeyringError::key_not_found("deploy"));
    // Fixed bytes that do not depend on the input, so a test that verifies a signature shows that
    // some other signer made it.
    return Bytes(64, 0);
  }
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return unexpected(keyring::KeyringError::make(keyring::KeyringErrorKind::NotSupported, "x"));
  }
  Result<void, keyring::KeyringError> generate_key() const override { return {}; }
  Result<bool, keyring::KeyringError> key_exists() const override { return true; }
  Result<void, keyring::KeyringError> delete_key() const override { return {}; }
  std::string_view key_alias() const override { return "deploy"; }
  keyring::StorageDescriptor storage_descriptor() const override { return d_; }

 private:
  keyring::StorageDescriptor d_;
  crypto::ClassicalAlgorithm alg_;
  bool fail_;
};

// Owns copies of an event's strings, so it can be examined after the sink callback has returned.
struct Captured {
  orvim::log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string target;
};

// Runs f with a logging sink installed and returns the events it saw. It ends by clearing the
// sink, not by restoring an earlier one, so calls cannot be nested. A failed ASSERT inside f
// leaves f only, and the clearing still happens.
std::vector<Captured> capture(const std::function<void()>& f) {
  std::vector<Captured> out;
  std::mutex mu;
  orvim::log::set_sink([&](const orvim::log::Event& e) {
    Captured c{e.level, std::string(e.message), {}, std::string(e.target)};
    // Fields are stored by name, so if an event repeats a name the last value wins.
    for (const auto& fl : e.fields) c.fields[std::string(fl.name)] = fl.value;
    // Events may arrive from several threads, such as an engine's workers. The record is built
    // before the lock is taken, so only the append is serialised.
    std::lock_guard l(mu);
    out.push_back(std::move(c));
  });
  f();
  // The sink refers to out and mu by reference, so it has to be removed before this function
  // returns and they are gone.
  orvim::log::clear_sink();
  return out;
}

TEST(EngineLocalSigner, KeyringStorageReport) {
  using keyring::StorageDescriptor;
  struct Case {
    StorageDescriptor d;
    // Passed on as the last argument of report_signer_storage. In the table, true lowers the
    // user-scope OS keyring report from Warn to Info and goes with suppressed = "true" for the
    // file under /home, but in-memory storage still warns.
    bool path_ok;
    orvim::log::Level level;
    std::string message_start;
    // One field per case is sampled; the full field set is compared once, after the loop.
    std::string field, value;
  };
  using L = orvim::log::Level;
  const std::vector<Case> cases = {
      {{keyring::HardwareStorage{keyring::HardwareType::TpmDiscrete, std::nullopt}}, false, L::Info,
       "orvim-persist: signer storage = hardware", "hardware_type", "TpmDiscrete"},
      {{keyring::SoftwareFileStorage{"/srv/keys/k.seed"}}, false, L::Info,
       "orvim-persist: signer storage = software_file", "suppressed", "false"},
      {{keyring::SoftwareFileStorage{"/tmp/k.seed"}}, false, L::Warn,
       "orvim-persist: SoftwareSigner seed path looks ephemeral.", "path", "/tmp/k.seed"},
      {{keyring::SoftwareFileStorage{"/home/u/k.seed"}}, true, L::Info,
       "orvim-persist: signer storage = software_file", "suppressed", "true"},
      {{keyring::SoftwareOsKeyringStorage{"secret-service", keyring::OsKeyringScope::User}}, false, L::Warn,
       "orvim-persist: signer storage = OS keyring (USER scope).", "backend", "secret-service"},
      {{keyring::SoftwareOsKeyringStorage{"secret-service", keyring::OsKeyringScope::User}}, true, L::Info,
       "orvim-persist: signer storage = OS keyring", "backend", "secret-service"},
      {{keyring::InMemoryStorage{}}, true, L::Warn, "orvim-persist: signer storage = IN-MEMORY ONLY.",
       "signing_key_id", "deploy"},
  };
  for (const auto& c : cases) {
    DescribedSigner s(c.d, crypto::ClassicalAlgorithm::Ed25519);
    auto events = capture([&] { report_signer_storage("deploy", s, c.path_ok); });
    ASSERT_EQ(events.size(), 1u) << c.message_start;
    EXPECT_EQ(events[0].level, c.level) << c.message_start;
    EXPECT_TRUE(events[0].message.starts_with(c.message_start)) << events[0].message;
    // Indexing a missing field yields an empty string. The expected values are all non-empty, so
    // an absent field fails here instead of passing silently.
    EXPECT_EQ(events[0].fields[c.field], c.value) << c.message_start;
    EXPECT_EQ(events[0].target, "orvim_persist") << c.message_start;
  }
  // The ephemeral-path warning carries the key id and the path, nothing else.
  DescribedSigner tmp_seed({keyring::SoftwareFileStorage{"/tmp/k.seed"}}, crypto::ClassicalAlgorithm::Ed25519);
  auto events = capture([&] { report_signer_storage("deploy", tmp_seed, false); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"signing_key_id", "deploy"}, {"path", "/tmp/k.seed"}}));
}

TEST(EngineLocalSigner, MissingKeyringKeyIsReportedWithEveryFolderSearched) {
  TempDir dir;
  // A static call, so it acts on state outside any one Engine object. It runs before the first
  // open and again between engines, so that none starts from what an earlier one left.
  Engine::reset_engine();
  // These are only names at this point. Neither folder has been created by the test, so the first
  // half runs with the key file absent.
  const auto keyring_dir = dir.path() / "data" / "keyring";
  const auto former = dir.path() / "home" / "keyring";
  // Builds the same options on each call, so the key file on disk is the one difference between
  // the two opens.
  auto open = [&] {
    EngineOptions o;
    o.dsn = "sqlite::memory:";
    o.signing_key_id = "deploy";
    o.worker_threads = 1;
    const std::string data = (dir.path() / "data").string();
    // Answers for the data directory alone, so real environment variables cannot influence the
    // engine. The path is captured by value because the function outlives this lambda's local
    // string.
    o.env = [data](std::string_view k) -> std::optional<std::string> {
      if (k == "ORVIM_DATA_DIR") return data;
      return std::nullopt;
    };
    o.keyring_factory = [&](std::string_view alias) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
      auto s = keyring::SoftwareEd25519Signer::create(keyring_dir, std::string(alias));
      if (!s) return unexpected(s.error().message());
      (*s)->set_also_looked_in({former / "deploy.ed25519.key"});
      return std::shared_ptr<keyring::HardwareSigner>(*s);
    };
    return Engine::open(o);
  };
  // An open can log other events, such as the storage report, so only events with exactly this
  // text are counted.
  auto missing_key_events = [](const std::vector<Captured>& events) {
    std::vector<Captured> out;
    for (const auto& e : events)
      if (e.message == kMissingSigningKeyText) out.push_back(e);
    return out;
  };

  // Lives outside the captured lambda because the same engine is used again for the check at first
  // use.
  std::optional<Engine> e;
  auto at_open = missing_key_events(capture([&] {
    auto r = open();
    // A missing key does not stop the engine from opening; it shows as a warning now and as an
    // error when the key is needed.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    e = std::move(*r);
  }));
  ASSERT_EQ(at_open.size(), 1u);
  EXPECT_EQ(at_open[0].level, orvim::log::Level::Warn);
  EXPECT_EQ(at_open[0].target, "orvim_persist");
  EXPECT_EQ(at_open[0].fields["signing_key_id"], "deploy");
  EXPECT_EQ(at_open[0].fields["key_file"], "deploy.ed25519.key");
  EXPECT_EQ(at_open[0].fields["folder"], keyring_dir.string());
  // The signer was given the path of a key file in the former location, while the warning reports
  // the folder that holds it.
  EXPECT_EQ(at_open[0].fields["also_looked_in"], former.string());

  // The refusal keeps the keyring's own text; the warning beside it says
  // where to put the key.
  std::string refused;
  // Reading the public key warns again, so the warning at open does not use up the one at use.
  // Each captured stretch must hold exactly one.
  auto at_use = missing_key_events(capture([&] { refused = e->public_key_b64().error().message; }));
  EXPECT_EQ(refused, "public_key: Key not found: deploy");
  ASSERT_EQ(at_use.size(), 1u);
  EXPECT_EQ(at_use[0].fields["folder"], keyring_dir.string());
  e.reset();
  Engine::reset_engine();

  // With the key in place nothing is reported.
  std::filesystem::create_directories(keyring_dir);
  dir.file("data/keyring/deploy.ed25519.key", 32, 1);
  auto with_key = missing_key_events(capture([&] {
    auto r = open();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->public_key_b64().has_value());
  }));
  EXPECT_TRUE(with_key.empty());
  Engine::reset_engine();
}

TEST(EngineLocalSigner, DefaultFactoryIsTheKeyringPlatformFactory) {
  TempDir dir;
  const char* old = std::getenv("ORVIM_KEYRING_DIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is tested
  // for null only, which keeps a variable that was unset apart from one that was set but empty.
  const std::string saved = old ? old : "";
  ::setenv("ORVIM_KEYRING_DIR", (dir.path() / "keyring").c_str(), 1);
  auto signer = default_keyring_factory()("deploy-key");
  // The environment is put back before the assertions, because a failing ASSERT returns at once
  // and would leave the changed variable to later tests.
  if (old) ::setenv("ORVIM_KEYRING_DIR", saved.c_str(), 1);
  else ::unsetenv("ORVIM_KEYRING_DIR");
  ASSERT_TRUE(signer.has_value()) << signer.error();
  ASSERT_NE(*signer, nullptr);
  EXPECT_EQ((*signer)->key_alias(), "deploy-key");
  EXPECT_EQ((*signer)->algorithm(), crypto::ClassicalAlgorithm::Ed25519);
}

TEST(EngineLocalSigner, EngineSignsWithTheLocalKeyWhenTheKeyringKeyIsNotEd25519) {
  TempDir dir;
  Engine::reset_engine();
  // Makes fresh options for one open: alg and fail shape the keyring signer, and with_local adds a
  // local Ed25519 identity called "node".
  auto make = [&](crypto::ClassicalAlgorithm alg, bool with_local, bool fail = false) {
    EngineOptions o;
    o.dsn = "sqlite::memory:";
    o.signing_key_id = "deploy";
    o.worker_threads = 1;
    const std::string data = (dir.path() / "data").string();
    o.env = [data](std::string_view k) -> std::optional<std::string> {
      if (k == "ORVIM_DATA_DIR") return data;
      return std::nullopt;
    };
    // alg and fail are captured by value because the factory is called after make has returned.
    o.keyring_factory = [alg, fail](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
      return std::make_shared<DescribedSigner>(keyring::StorageDescriptor{keyring::InMemoryStorage{}}, alg, fail);
    };
    if (with_local) {
      o.local_key_id = "node";
      // The file is rewritten with the same bytes 5 to 36 on each call, so the local identity is
      // the same in the cases that have one.
      o.local_key_path = dir.file("ed.seed", 32, 5);
    }
    return o;
  };
  struct Case {
    crypto::ClassicalAlgorithm alg;
    bool with_local;
    bool expect_adapter;
  };
  // The local key takes over only in the first row, where the keyring key is P-256 and a local key
  // exists. Without a local key the P-256 signer stays, and an Ed25519 keyring key keeps its place
  // even with a local key configured.
  for (const auto& c : std::vector<Case>{{crypto::ClassicalAlgorithm::EcdsaP256, true, true},
                                         {crypto::ClassicalAlgorithm::EcdsaP256, false, false},
                                         {crypto::ClassicalAlgorithm::Ed25519, true, false}}) {
    auto e = Engine::open(make(c.alg, c.with_local));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    ASSERT_NE(e->engine_signer(), nullptr);
    // Compares pointers: a different object means that the engine wrapped the local signer in an
    // adapter.
    EXPECT_EQ(e->engine_signer() != e->keyring_signer(), c.expect_adapter);
    if (c.expect_adapter) {
      EXPECT_EQ(e->engine_signer()->algorithm(), crypto::ClassicalAlgorithm::Ed25519);
      EXPECT_EQ(e->engine_signer()->key_alias(), "node");
      // The federation key id is then the local key's.
      EXPECT_EQ(e->local_derived_key_id().value(), e->local_signer()->derived_key_id());
      EXPECT_TRUE(e->is_local_or_family_holder(e->local_signer()->derived_key_id()));
      // Once the local key is the identity, the keyring alias no longer counts as a local holder,
      // although it is still the configured signing_key_id.
      EXPECT_FALSE(e->is_local_or_family_holder("deploy"));
    } else if (!c.with_local) {
      // A P-256 keyring key cannot be the federation identity.
      auto id = e->local_derived_key_id();
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message,
                "classical (Ed25519) sign: local_derived_key_id: signer public_key is 65 bytes, not a 32-byte Ed25519 "
                "key — the engine's federation signing identity must be Ed25519 (got a non-Ed25519 signer; pass an "
                "Ed25519 local_key_id/local_key_path)");
      // The id check still accepts the configured "deploy" even though no federation key id can be
      // derived from the P-256 key.
      EXPECT_TRUE(e->is_local_or_family_holder("deploy"));
      EXPECT_EQ(e->sign_hybrid_local(to_bytes("m")).error().kind, LocalSignerErrorKind::NoLocalSigner);
      EXPECT_FALSE(e->pqc_public_key_base64().has_value());
    } else {
      // The expected id comes from the keyring signer's filler key, 32 bytes of 4, which shows
      // that the configured local key was not used.
      EXPECT_EQ(e->local_derived_key_id().value(), crypto::derive_key_id("deploy", Bytes(32, 4)));
    }
    Engine::reset_engine();
  }

  // Keyring failures surface with their operation's prefix.
  auto e = Engine::open(make(crypto::ClassicalAlgorithm::Ed25519, false, true));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->public_key_b64().error().message, "public_key: Key not found: deploy");
  EXPECT_EQ(e->sign(to_bytes("m")).error().message, "sign: Key not found: deploy");
  // The prefixes nest: first the classical sign text, then the operation and the failed read, then
  // the keyring's own message.
  EXPECT_EQ(e->local_derived_key_id().error().message,
            "classical (Ed25519) sign: local_derived_key_id: hardware public_key read failed: Key not found: deploy");
  // Baseline for the last check of this test, where the same id is accepted after a custom holder
  // check has been installed.
  EXPECT_FALSE(e->is_local_or_family_holder("family-member"));
  // The check an engine starts with reads the directory: an active member
  // of a family this node ("deploy") belongs to is family; a member of
  // another family, or one whose removal took effect, is not.
  const std::string joined = R"("joined_at":"2020-01-01T00:00:00+00:00")";
  ASSERT_TRUE(e->backend().sqlite->connection()->lock()->execute_batch(
      "PRAGMA foreign_keys = OFF; INSERT INTO federation_families (family_key_id, family_name, members, founded_at, "
      "consensus_protocol, persist_row_hash) VALUES ('fam-1', 'Kin', '[{\"key_id\":\"deploy\"," + joined +
      "},{\"key_id\":\"kin-1\"," + joined + "},{\"key_id\":\"kin-gone\"," + joined +
      "}]', '2020-01-01T00:00:00+00:00', 'majority', 'h'), ('fam-2', 'Other', '[{\"key_id\":\"stranger\"," +
      joined +
      "}]', '2020-01-01T00:00:00+00:00', 'majority', 'h'); INSERT INTO federation_family_membership_revocations "
      "(family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash) "
      "VALUES ('fam-1', 'kin-gone', '2020-02-01T00:00:00+00:00', '2020-02-01T00:00:00+00:00', 'left', '[]', 'h'); "
      "PRAGMA foreign_keys = ON;"));
  EXPECT_TRUE(e->is_local_or_family_holder("kin-1"));
  EXPECT_FALSE(e->is_local_or_family_holder("kin-gone"));
  EXPECT_FALSE(e->is_local_or_family_holder("stranger"));
  e->set_family_holder_check([](std::string_view k) { return k == "family-member"; });
  EXPECT_TRUE(e->is_local_or_family_holder("family-member"));
  Engine::reset_engine();
}

// The signer chosen for a key id: the local identity only when its key id is
// that id byte for byte, whatever the keyring key's algorithm; the keyring
// signer otherwise (another reference, not a copy).
TEST(EngineLocalSigner, SignerForAKeyIdIsTheLocalOneOnlyForItsOwnId) {
  TempDir dir;
  struct Case {
    const char* name;
    crypto::ClassicalAlgorithm alg;
    // When empty, neither the local key id nor the path is set, and the engine opens without a
    // local signer.
    std::optional<std::string> local_key_id;
    const char* asked;
    bool expect_local;
  };
  // The "node" row separates this choice from engine_signer(): over a P-256 keyring key the engine
  // itself signs with the local adapter, as the previous test shows, yet asking for "deploy" must
  // still return the keyring signer.
  const Case cases[] = {
      {"local id equals the asked id", crypto::ClassicalAlgorithm::Ed25519, "deploy", "deploy", true},
      {"same id over a P-256 keyring key", crypto::ClassicalAlgorithm::EcdsaP256, "deploy", "deploy", true},
      {"local id differs in letter case", crypto::ClassicalAlgorithm::Ed25519, "Deploy", "deploy", false},
      {"local id is another id, P-256 keyring", crypto::ClassicalAlgorithm::EcdsaP256, "node", "deploy", false},
      {"no local signer", crypto::ClassicalAlgorithm::Ed25519, std::nullopt, "deploy", false},
  };
  // One seed serves all the cases, so a different choice can come only from the ids and the
  // algorithm, not from the key material.
  const std::string seed = dir.file("ed.seed", 32, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine::reset_engine();
    EngineOptions o;
    o.dsn = "sqlite::memory:";
    o.signing_key_id = "deploy";
    o.worker_threads = 1;
    const std::string data = (dir.path() / "data").string();
    o.env = [data](std::string_view k) -> std::optional<std::string> {
      if (k == "ORVIM_DATA_DIR") return data;
      return std::nullopt;
    };
    const auto alg = c.alg;
    o.keyring_factory = [alg](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
      return std::make_shared<DescribedSigner>(keyring::StorageDescriptor{keyring::InMemoryStorage{}}, alg);
    };
    if (c.local_key_id) {
      o.local_key_id = *c.local_key_id;
      o.local_key_path = seed;
    }
    auto e = Engine::open(o);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    const auto chosen = e->select_signer_for_key_id(c.asked);
    ASSERT_NE(chosen, nullptr);
    if (c.expect_local) {
      // The cast gives null for any other signer type, so the assertion proves that an adapter was
      // returned; the next check proves that it wraps the engine's own local signer.
      const auto* adapter = dynamic_cast<const LocalSignerAdapter*>(chosen.get());
      ASSERT_NE(adapter, nullptr);
      EXPECT_EQ(adapter->local_signer(), e->local_signer());
      auto sig = chosen->sign(to_bytes("m"));
      ASSERT_TRUE(sig.has_value());
      EXPECT_TRUE(crypto::verify_ed25519(e->local_signer()->public_key(), to_bytes("m"), *sig).value_or(false));
    } else {
      EXPECT_EQ(chosen, e->keyring_signer());
    }
  }
  Engine::reset_engine();
}

}  // namespace
}  // namespace orvim::persist::engine
