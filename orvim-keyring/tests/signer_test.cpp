/*
 * Exercises the keyring's signers through their public interface: the ML-DSA-65 software signer,
 * the Ed25519 signers handed out by the factory, and the Secure Enclave signer. Tests that touch
 * the disk work in a TempDir and look at the key files directly, so file names, modes and contents
 * are pinned too. Tests that go through get_platform_signer steer it with environment variables,
 * which belong to the whole process and have to be put back afterwards. Signatures are checked
 * with the crypto library's own verify functions, not by the signer that made them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/factory.hpp"
#include "orvim-keyring/mldsa65_signer.hpp"
#include "orvim-keyring/secure_enclave.hpp"
#include "temp_dir.hpp"

namespace orvim::keyring {
namespace {

using testing::mode_of;
using testing::TempDir;

// Equal fill bytes give equal 32-byte seeds, so a test can derive the key it expects independently
// of the signer under test.
Bytes seed_of(std::uint8_t fill) { return Bytes(32, fill); }

// Two signers built separately from one seed must agree on the signature as well as the key, which
// holds only while signing mixes in no fresh randomness.
TEST(MlDsa65SoftwareSigner, SameSeedSameKeyAndSignature) {
  auto a = MlDsa65SoftwareSigner::from_seed("pqc", seed_of(7));
  auto b = MlDsa65SoftwareSigner::from_seed("pqc", seed_of(7));
  ASSERT_TRUE(a && b);
  const auto pk = (*a)->public_key().value();
  EXPECT_EQ(pk.size(), crypto::kMlDsa65PublicKeyLen);
  EXPECT_EQ(pk, (*b)->public_key().value());
  const auto msg = as_bytes("federation key row");
  const auto sig = (*a)->sign(msg).value();
  EXPECT_EQ(sig.size(), crypto::kMlDsa65SignatureLen);
  EXPECT_EQ(sig, (*b)->sign(msg).value());
  EXPECT_TRUE(crypto::mldsa65_verify(pk, msg, sig).value());
  EXPECT_FALSE(crypto::mldsa65_verify(pk, as_bytes("other"), sig).value());
  EXPECT_EQ((*a)->algorithm(), PqcAlgorithm::MlDsa65);
  EXPECT_EQ((*a)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ((*a)->key_alias(), "pqc");
}

TEST(MlDsa65SoftwareSigner, SeedFileAndDescriptors) {
  TempDir dir;
  struct Case {
    std::size_t len;
    std::string message;
  };
  // 31 and 33 sit on either side of the required 32; 5000 shows that the message reports the
  // file's full length, not a length capped near the limit.
  for (const Case& c : {Case{31, "Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"},
                        Case{33, "Invalid key: ML-DSA-65 seed must be 32 bytes, got 33"},
                        Case{5000, "Invalid key: ML-DSA-65 seed must be 32 bytes, got 5000"}}) {
    const auto p = dir.path() / ("seed" + std::to_string(c.len));
    ASSERT_TRUE(write_file_atomic(p, Bytes(c.len, 1), 0600));
    auto r = MlDsa65SoftwareSigner::from_seed_file("pqc", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An absent file is an OperationFailed that carries the path and the system's error text, which
  // keeps it distinct from the invalid-key errors above.
  auto missing = MlDsa65SoftwareSigner::from_seed_file("pqc", dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KeyringErrorKind::OperationFailed);
  EXPECT_EQ(missing.error().message(),
            "Operation failed: reading ML-DSA-65 seed from " + (dir.path() / "absent").string() +
                ": No such file or directory");

  const auto path = dir.path() / "pqc.seed";
  ASSERT_TRUE(write_file_atomic(path, seed_of(7), 0600));
  auto from_file = MlDsa65SoftwareSigner::from_seed_file("pqc", path);
  // The same seed through both routes must give one key, while the attestation and storage
  // descriptor below must still tell the file from plain memory.
  auto from_bytes = MlDsa65SoftwareSigner::from_seed("pqc", seed_of(7));
  ASSERT_TRUE(from_file && from_bytes);
  EXPECT_EQ((*from_file)->public_key().value(), (*from_bytes)->public_key().value());

  // std::get throws if the attestation holds another alternative, so a wrong kind fails the test
  // here instead of being read as software.
  const auto file_att = std::get<SoftwareAttestation>((*from_file)->attestation().value().value);
  EXPECT_EQ(file_att.storage, "software-file:" + path.string());
  EXPECT_EQ(file_att.key_derivation, "seed-bytes-or-file");
  // Pins the warning's length, not its words: an edit that adds or drops a character has to change
  // this number as well.
  EXPECT_EQ(file_att.security_warning.size(), 294u);
  EXPECT_EQ((*from_file)->storage_descriptor(), (StorageDescriptor{SoftwareFileStorage{path}}));

  const auto mem_att = std::get<SoftwareAttestation>((*from_bytes)->attestation().value().value);
  EXPECT_EQ(mem_att.storage, "memory");
  EXPECT_EQ((*from_bytes)->storage_descriptor(), StorageDescriptor{InMemoryStorage{}});
}

TEST(SignerFactory, HandsOutHonestSoftwareSigner) {
  TempDir dir;
  // The test presumes a platform that reports no key hardware; the require_hardware failure below
  // depends on the same condition.
  EXPECT_FALSE(platform_capabilities().has_hardware);
  EXPECT_EQ(platform_capabilities().hardware_type, HardwareType::SoftwareOnly);

  auto hw_only = create_hardware_signer_in(dir.path(), "node", /*require_hardware=*/true);
  ASSERT_FALSE(hw_only);
  EXPECT_EQ(hw_only.error().kind, KeyringErrorKind::NoHardwareModule);

  // The "keys" folder does not exist yet, so the 0700 check after generate_key also covers how the
  // folder gets created.
  auto s = create_hardware_signer_in(dir.path() / "keys", "node", false);
  ASSERT_TRUE(s) << s.error().message();
  // Bound as const and still used for generate_key and delete_key, so both must stay const
  // methods: what they change is the key file, not the visible signer.
  const auto& signer = **s;
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_FALSE(signer.storage_descriptor().is_hardware_backed());
  EXPECT_EQ(signer.storage_descriptor().disk_path(), dir.path() / "keys" / "node.ed25519.key");

  // The factory neither finds nor generates a key.
  EXPECT_EQ(signer.public_key().error(), KeyringError::key_not_found("node"));
  EXPECT_EQ(signer.sign(as_bytes("m")).error().message(), "Key not found: node");
  EXPECT_FALSE(signer.key_exists().value());

  ASSERT_TRUE(signer.generate_key());
  EXPECT_EQ(mode_of(dir.path() / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "keys" / "node.ed25519.key"), 0600u);
  const auto pk = signer.public_key().value();
  ASSERT_EQ(pk.size(), 32u);
  const auto sig = signer.sign(as_bytes("envelope")).value();
  EXPECT_TRUE(crypto::verify_ed25519(pk, as_bytes("envelope"), sig).value());

  // A second factory call with the same alias uses the same key; an existing
  // key is never replaced.
  auto again = create_hardware_signer_in(dir.path() / "keys", "node", false);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->public_key().value(), pk);
  // Generating over an existing key is an error, and the public key is read again afterwards to
  // show that the refused call left the file alone.
  EXPECT_EQ((*again)->generate_key().error().kind, KeyringErrorKind::KeyAlreadyExists);
  EXPECT_EQ((*again)->public_key().value(), pk);

  const auto att = signer.attestation().value();
  EXPECT_EQ(att.variant_name(), "Software");
  // The challenge is not read: the record is the signer's own attestation,
  // whatever the challenge (freshness is judged from the evidence's nonce
  // time by whoever admits it).
  for (const Bytes& challenge : {Bytes{}, Bytes(1 << 20, 0xab)}) {
    auto challenged = signer.attestation_for_challenge(challenge);
    ASSERT_TRUE(challenged) << challenged.error().message();
    EXPECT_EQ(*challenged, att);
  }

  // Deleting is not idempotent: the second call reports KeyNotFound, so a caller that only wants
  // the key gone has to accept that error.
  ASSERT_TRUE(signer.delete_key());
  EXPECT_EQ(signer.delete_key().error().kind, KeyringErrorKind::KeyNotFound);
  EXPECT_FALSE(signer.key_exists().value());

  // A "/" in the alias would make the key file name span folders, so the factory refuses it before
  // there is any signer to generate with.
  for (const char* bad : {"../escape", "a/b"}) {
    auto r = create_hardware_signer_in(dir.path(), bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfiguration);
  }
  // Any other alias is taken as given, as a keychain tag is (an empty one
  // included); without a "/" its key file stays in the keyring folder.
  for (const char* alias : {"", "..", "x\\y"}) {
    auto r = create_hardware_signer_in(dir.path() / "other", alias, false);
    ASSERT_TRUE(r) << alias << ": " << r.error().message();
    // The suffix turns these aliases into plain file names: "" gives ".ed25519.key" and ".." gives
    // "...ed25519.key", which no longer means the parent folder. A backslash is an ordinary
    // character in a POSIX name.
    EXPECT_EQ((*r)->storage_descriptor().disk_path(), dir.path() / "other" / (std::string(alias) + ".ed25519.key"));
    ASSERT_TRUE((*r)->generate_key()) << alias;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "other" / (std::string(alias) + ".ed25519.key"))) << alias;
  }
}

// The expanded key is kept between signatures, but never outlives its file:
// a key deleted or replaced (by another signer on the same alias, or by a
// new file written in its place) is seen at the next signature.
TEST(SoftwareEd25519Signer, KeptKeyFollowsItsFile) {
  TempDir dir;
  // Both signers share one key file, but each is its own object, so what b does to the file
  // reaches a only through the disk.
  auto a = create_hardware_signer_in(dir.path(), "node", false).value();
  auto b = create_hardware_signer_in(dir.path(), "node", false).value();
  ASSERT_TRUE(a->generate_key());
  const Bytes pk1 = a->public_key().value();
  const auto sig1 = a->sign(as_bytes("m")).value();
  EXPECT_TRUE(crypto::verify_ed25519(pk1, as_bytes("m"), sig1).value());
  EXPECT_EQ(a->sign(as_bytes("m")).value(), sig1);  // deterministic, from the kept key

  ASSERT_TRUE(b->delete_key());
  // a has already signed twice, so it holds an expanded key at this point; it must report the
  // missing file instead of signing with that key.
  EXPECT_EQ(a->sign(as_bytes("m")).error().kind, KeyringErrorKind::KeyNotFound);
  ASSERT_TRUE(b->generate_key());
  const Bytes pk2 = b->public_key().value();
  // Without this the next check would prove nothing: if both keys were equal, a signature from the
  // old kept key would verify too.
  ASSERT_NE(pk2, pk1);
  EXPECT_TRUE(crypto::verify_ed25519(pk2, as_bytes("m"), a->sign(as_bytes("m")).value()).value());

  // A seed file rewritten under the same name (atomically, as the keyring
  // writes) is a new key too.
  const auto path = dir.path() / "node.ed25519.key";
  // The key file holds the raw 32-byte seed, which is why the test can write one itself and
  // compute the matching public key with the crypto library.
  ASSERT_TRUE(write_file_atomic(path, seed_of(5), 0600));
  const Bytes pk3 = crypto::ed25519_public_key(seed_of(5)).value();
  EXPECT_EQ(a->public_key().value(), pk3);
  EXPECT_TRUE(crypto::verify_ed25519(pk3, as_bytes("x"), a->sign(as_bytes("x")).value()).value());
}

TEST(SignerFactory, LogsCapabilitiesAndDescriptor) {
  TempDir dir;
  ::setenv("ORVIM_KEYRING_DIR", dir.path().c_str(), 1);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, message
  std::string descriptor_field;
  // The sink captures the locals above by reference and copies target and message into owned
  // strings, since the recorded list outlives each event. The lock guards the list and the field
  // should an event arrive from another thread.
  log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(e.target), std::string(e.message));
    for (const auto& f : e.fields)
      if (f.name == "is_hardware_backed") descriptor_field = f.value;
  });
  auto s = get_platform_signer("node");
  // The sink and the variable are cleared before the first ASSERT, because a failing ASSERT
  // returns at once and would leave the sink pointing at dead locals and the variable set for
  // later tests.
  log::clear_sink();
  ::unsetenv("ORVIM_KEYRING_DIR");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->storage_descriptor().disk_path(), dir.path() / "node.ed25519.key");
  const std::vector<std::pair<std::string, std::string>> want_prefix = {
      {"orvim_keyring", "Platform signer: detected capabilities"},
      {"orvim_keyring", "Platform signer: attempting hardware signer (alias=node)"},
      {"orvim_keyring::platform::factory", "create_hardware_signer: starting"},
  };
  // Three prefix entries plus a separate last one make four; the check also keeps the indexing and
  // seen.back() below within bounds.
  ASSERT_GE(seen.size(), 4u);
  for (std::size_t i = 0; i < want_prefix.size(); ++i) EXPECT_EQ(seen[i], want_prefix[i]);
  EXPECT_EQ(seen.back().second, "create_hardware_signer: storage descriptor declared");
  EXPECT_EQ(descriptor_field, "false");
}

// Sets the keyring's variables for one test and puts the old values back.
class ScopedKeyringEnv {
 public:
  // Every name in kNames is saved and unset before any value is set, so a variable the caller
  // leaves out is absent during the test, whatever the developer's shell exports. Pass only names
  // listed in kNames: another one would be set here but never restored.
  explicit ScopedKeyringEnv(const std::vector<std::pair<const char*, std::string>>& vars) {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // records "was not set", as distinct from set but empty, so the destructor knows whether to
      // set or unset.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ScopedKeyringEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  // A copy would restore the saved values a second time, possibly in the middle of another test.
  ScopedKeyringEnv(const ScopedKeyringEnv&) = delete;
  ScopedKeyringEnv& operator=(const ScopedKeyringEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"ORVIM_KEYRING_DIR", "ORVIM_DATA_DIR", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Walks a table of environments and existing key files. With ORVIM_DATA_DIR set, its "keyring"
// folder is chosen unless the key exists solely in the former default, under XDG_DATA_HOME or else
// HOME; then that older folder stays in use, so the identity is not lost. For example, a key at
// xdg/orvim/keyring and none at data/keyring gives the xdg folder, while a key in both places
// gives the data folder. ORVIM_KEYRING_DIR overrides this and no other place is searched.
TEST(SignerFactory, KeyringFollowsDataDirAndKeepsKeysFromTheFormerDefault) {
  TempDir root;
  const auto data = root.path() / "data";
  const auto xdg = root.path() / "xdg";
  const auto home = root.path() / "home";
  const auto new_dir = data / "keyring";
  const auto xdg_dir = xdg / "orvim" / "keyring";
  const auto home_dir = home / ".local" / "share" / "orvim" / "keyring";
  const std::string key = "node.ed25519.key";
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::vector<std::filesystem::path> existing_keys;
    std::filesystem::path want_dir;
    // Full key file paths, not folders, for the places searched besides want_dir; empty when there
    // was a single candidate.
    std::vector<std::filesystem::path> want_also;
  };
  const std::vector<Case> cases = {
      {"data dir places a new keyring", {{"ORVIM_DATA_DIR", data}, {"XDG_DATA_HOME", xdg}, {"HOME", home}}, {},
       new_dir, {xdg_dir / key}},
      {"data dir with HOME only", {{"ORVIM_DATA_DIR", data}, {"HOME", home}}, {}, new_dir, {home_dir / key}},
      {"key only in the former default is kept there", {{"ORVIM_DATA_DIR", data}, {"XDG_DATA_HOME", xdg}},
       {xdg_dir / key}, xdg_dir, {new_dir / key}},
      {"key in the data dir wins", {{"ORVIM_DATA_DIR", data}, {"HOME", home}}, {home_dir / key, new_dir / key}, new_dir,
       {home_dir / key}},
      {"explicit keyring dir wins", {{"ORVIM_KEYRING_DIR", root.path() / "k"}, {"ORVIM_DATA_DIR", data}, {"HOME", home}},
       {home_dir / key}, root.path() / "k", {}},
      {"blank data dir is unset", {{"ORVIM_DATA_DIR", " \t"}, {"HOME", home}}, {home_dir / key}, home_dir, {}},
      {"no data dir", {{"XDG_DATA_HOME", xdg}, {"HOME", home}}, {}, xdg_dir, {}},
  };
  for (const auto& c : cases) {
    // The cases share one root, so a key left by an earlier case would change which folder the
    // next one picks.
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(xdg);
    std::filesystem::remove_all(home);
    for (const auto& f : c.existing_keys) {
      std::filesystem::create_directories(f.parent_path());
      ASSERT_TRUE(write_file_atomic(f, seed_of(9), 0600)) << c.name;
    }
    // Lives for one iteration, so the real environment is back before the next case starts.
    ScopedKeyringEnv env(c.env);
    auto loc = keyring_location_for("node");
    ASSERT_TRUE(loc) << c.name;
    EXPECT_EQ(loc->dir, c.want_dir) << c.name;
    EXPECT_EQ(loc->also_looked_in, c.want_also) << c.name;
    // The factory's signer uses that folder and reports every place searched.
    auto signer = get_platform_signer("node");
    ASSERT_TRUE(signer) << c.name;
    // The chosen folder's file comes first, followed by the other places in the order the location
    // reported them.
    std::vector<std::filesystem::path> looked{c.want_dir / key};
    looked.insert(looked.end(), c.want_also.begin(), c.want_also.end());
    EXPECT_EQ((*signer)->key_files_looked_for(), looked) << c.name;
    // Since the factory never generates, a public key can be read only if the case planted a file
    // in the chosen folder. In the explicit keyring dir case the key under home exists but must
    // not be picked up.
    const bool chosen_key_exists =
        std::find(c.existing_keys.begin(), c.existing_keys.end(), c.want_dir / key) != c.existing_keys.end();
    EXPECT_EQ((*signer)->public_key().has_value(), chosen_key_exists) << c.name;
  }
  // Nothing to go by at all.
  ScopedKeyringEnv none({});
  auto missing = default_keyring_dir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Invalid configuration: no keyring directory: set ORVIM_KEYRING_DIR, ORVIM_DATA_DIR, XDG_DATA_HOME or HOME");
}

TEST(SecureEnclaveSigner, ReportsUnavailableWithoutClaimingHardware) {
  const SecureEnclaveSigner se("tag");
  EXPECT_EQ(se.algorithm(), ClassicalAlgorithm::EcdsaP256);
  // The type names the kind of hardware this signer is for, not that it is present; the calls
  // below all behave as if no key could exist.
  EXPECT_EQ(se.hardware_type(), HardwareType::IosSecureEnclave);
  EXPECT_EQ(se.public_key().error().message(), "Key not found: tag");
  EXPECT_EQ(se.sign(as_bytes("m")).error().message(), "Key not found: tag");
  // Absence is an answer here, not an error: key_exists succeeds with false, while using or
  // deleting the key fails.
  EXPECT_FALSE(se.key_exists().value());
  EXPECT_EQ(se.delete_key().error().kind, KeyringErrorKind::KeyNotFound);
  EXPECT_EQ(se.generate_key().error().message(),
            "Key generation failed: SecKeyCreateRandomKey failed: Secure Enclave not available on this platform");
  // No record claiming an enclave, with or without a challenge: the
  // challenged form fails as the plain one does.
  EXPECT_FALSE(se.attestation());
  EXPECT_EQ(se.attestation_for_challenge({}).error().message(), se.attestation().error().message());
}

}  // namespace
}  // namespace orvim::keyring
