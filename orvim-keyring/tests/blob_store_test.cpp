#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "orvim-keyring/selection.hpp"
#include "orvim-keyring/software_store.hpp"
#include "temp_dir.hpp"

namespace orvim::keyring {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;

std::shared_ptr<SoftwareSecureBlobStorage> open_store(const fs::path& dir, const std::string& alias = "node") {
  auto s = SoftwareSecureBlobStorage::create(dir, alias);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

Bytes identity_bytes() {
  Bytes b(64);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SoftwareBlobStore, RestartKeepsTransportIdentityByteIdentical) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "secure" / "store";
  const Bytes id = identity_bytes();
  {
    TransportIdentityKeystore ks(open_store(dir));
    ASSERT_TRUE(ks.store("reticulum", id));
  }
  // A new store object (as after a restart) reads the master key from disk.
  TransportIdentityKeystore ks(open_store(dir));
  auto loaded = ks.load("reticulum");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(Bytes((*loaded)->view().begin(), (*loaded)->view().end()), id);
  EXPECT_FALSE(ks.is_hardware_backed());

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "node.master.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "node.reticulum.blob"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "node.master.key"), 32u);
  EXPECT_EQ(fs::file_size(dir / "node.reticulum.blob"), 64u + 28u);
  // No temporary file is left behind.
  EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"node.master.key", "node.master.lock", "node.reticulum.blob"}));
}

TEST(SoftwareBlobStore, DamagedBlobsAndKeysAreRefused) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->store("k", as_bytes("secret seed")));
  ASSERT_TRUE(store->store("k2", as_bytes("other seed")));
  const fs::path blob = tmp.path() / "node.k.blob";
  const Bytes good = read_file(blob).value();

  struct Case {
    const char* name;
    Bytes content;
    std::string message_prefix;
  };
  Bytes flipped = good;
  flipped[20] ^= 0x01;
  Bytes tag_flipped = good;
  tag_flipped.back() ^= 0x80;
  const std::vector<Case> cases = {
      {"flipped ciphertext bit", flipped, "Storage failed: Decryption failed: "},
      {"flipped tag bit", tag_flipped, "Storage failed: Decryption failed: "},
      {"cut to 11 bytes", Bytes(good.begin(), good.begin() + 11), "Storage failed: Encrypted data too short"},
      {"cut to 20 bytes", Bytes(good.begin(), good.begin() + 20), "Storage failed: Decryption failed: "},
      {"blob of the other key id", read_file(tmp.path() / "node.k2.blob").value(), "Storage failed: Decryption failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(blob, c.content, 0600));
    auto r = store->load("k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyringErrorKind::StorageFailed);
    EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error().message();
  }
  ASSERT_TRUE(write_file_atomic(blob, good, 0600));
  EXPECT_TRUE(store->load("k"));

  // A master key of the wrong length is reported on every use and left alone.
  TempDir other;
  ASSERT_TRUE(write_file_atomic(other.path() / "node.master.key", Bytes(31, 0), 0600));
  auto bad = open_store(other.path());
  EXPECT_EQ(bad->store("k", as_bytes("x")).error().message(), "Storage failed: Invalid master key length: 31");
  EXPECT_EQ(fs::file_size(other.path() / "node.master.key"), 31u);
  // A key file too long to read is still reported with its length.
  TempDir big;
  ASSERT_TRUE(write_file_atomic(big.path() / "node.master.key", Bytes(5000, 0), 0600));
  EXPECT_EQ(open_store(big.path())->store("k", as_bytes("x")).error().message(),
            "Storage failed: Invalid master key length: 5000");
}

// The files outlive the program that wrote them, so their format is fixed:
// blob key = HKDF-SHA256(salt "TALMO-reed-quivers-v1", ikm the master key,
// info the key id as given, not its file name), blob = nonce ‖ AES-256-GCM
// ciphertext ‖ tag, no associated data. The blob below was sealed by an
// independent HKDF and AES-GCM implementation; round trips through the
// store alone would not notice a change of salt, info or layout.
TEST(SoftwareBlobStore, ReadsBlobsSealedByTheFixedFormat) {
  TempDir tmp;
  Bytes master(32);
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(write_file_atomic(tmp.path() / "node.master.key", master, 0600));
  const Bytes blob = hex_decode("a0a1a2a3a4a5a6a7a8a9aaab815394e0e760afad26f09a6178255d8e22ad650f97eda2957d80").value();
  ASSERT_TRUE(write_file_atomic(tmp.path() / "node.wallet_seed_1.blob", blob, 0600));

  auto store = open_store(tmp.path());
  auto loaded = store->load("wallet:seed/1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(as_chars(loaded->view()), "seed bytes");
  // The same file under its sanitised name derives another key.
  auto renamed = store->load("wallet_seed_1");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("Storage failed: Decryption failed: ")) << renamed.error().message();
}

TEST(SoftwareBlobStore, ConcurrentFirstUseFromProcessesMakesOneMasterKey) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "fresh";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // wait until every child is ready, then race
        auto s = SoftwareSecureBlobStorage::create(dir, "node");
        if (!s) _exit(2);
        _exit((*s)->store("child" + std::to_string(i), as_bytes("payload " + std::to_string(i))) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // EOF releases every child at once
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed in round " << round;
    }
    // Had two processes each created a master key, the blobs sealed under
    // the replaced one would no longer open.
    auto store = open_store(dir);
    for (int i = 0; i < kProcesses; ++i) {
      auto r = store->load("child" + std::to_string(i));
      ASSERT_TRUE(r) << "round " << round << " child " << i << ": " << r.error().message();
      EXPECT_EQ(as_chars(r->view()), "payload " + std::to_string(i));
    }
  }
}

TEST(SoftwareBlobStore, WhatStoreAcceptsLoadReadsBack) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // The largest plaintext whose sealed form (nonce and tag added) still fits.
  const std::size_t largest = kMaxBlobBytes - 28;
  const Bytes fits(largest, 0x5a);
  ASSERT_TRUE(store->store("big", fits));
  auto loaded = store->load("big");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->view().size(), largest);

  const Bytes over(largest + 1, 0x5a);
  auto r = store->store("over", over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeyringErrorKind::StorageFailed);
  EXPECT_EQ(r.error().message(), "Storage failed: Failed to write blob: 16777217 bytes when stored, larger than the "
                                 "16777216 bytes a key blob may hold");
  EXPECT_FALSE(store->exists("over"));
  // A refused store leaves a key blob already there as it was.
  EXPECT_FALSE(store->store("big", over));
  EXPECT_EQ(store->load("big")->view().size(), largest);
}

TEST(SoftwareBlobStore, NamesCannotLeaveTheDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "store";
  for (const char* alias : {"../up", "a/b", "/abs"}) {
    auto s = SoftwareSecureBlobStorage::create(dir, alias);
    ASSERT_FALSE(s) << alias;
    EXPECT_EQ(s.error().kind, KeyringErrorKind::InvalidConfiguration);
  }
  // The alias is taken as given: without a "/" it is only the start of a
  // file name in the folder, dots and backslashes included.
  for (const char* alias : {"..", "a\\b", "a..b"}) {
    TempDir own;
    auto s = SoftwareSecureBlobStorage::create(own.path(), alias);
    ASSERT_TRUE(s) << alias << ": " << s.error().message();
    ASSERT_TRUE((*s)->store("k", as_bytes("v"))) << alias;
    EXPECT_EQ(dir_entries(own.path()),
              (std::vector<std::string>{std::string(alias) + ".k.blob", std::string(alias) + ".master.key",
                                        std::string(alias) + ".master.lock"}))
        << alias;
    EXPECT_EQ((*s)->list_keys().value(), std::vector<std::string>{"k"}) << alias;
  }
  auto store = open_store(dir);
  // NUL would cut the file name short: refused, and nothing is created.
  const std::string nul("nul\0x", 5);
  auto r = store->store(nul, as_bytes("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeyringErrorKind::InvalidConfiguration);
  EXPECT_EQ(store->load(nul).error().kind, KeyringErrorKind::InvalidConfiguration);
  EXPECT_EQ(store->remove(nul).error().kind, KeyringErrorKind::InvalidConfiguration);
  EXPECT_FALSE(store->exists(nul));
  EXPECT_TRUE(fs::is_empty(dir));

  // Separators are sanitised into the name, so every id stays inside.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../escape", "node..._.._escape.blob"}, {"..", "node....blob"}, {"x..y", "node.x..y.blob"},
      {"sub\\dir", "node.sub_dir.blob"}};
  for (const auto& [id, file] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(store->store(id, as_bytes(id)));
    EXPECT_TRUE(fs::exists(dir / file));
    EXPECT_EQ(as_chars(store->load(id).value().view()), id);
  }
  EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"store"});
}

TEST(SoftwareBlobStore, KeyIdsSharingAFileNeverOverwriteEachOther) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->store("a/b:c", as_bytes("first")));
  EXPECT_TRUE(fs::exists(tmp.path() / "node.a_b_c.blob"));
  EXPECT_EQ(store->list_keys().value(), std::vector<std::string>{"a_b_c"});
  // The same id replaces its own blob.
  ASSERT_TRUE(store->store("a/b:c", as_bytes("second")));
  // Other ids that name the same file are refused, and the blob survives.
  for (const char* other : {"a_b_c", "a:b/c", "a*b?c"}) {
    auto r = store->store(other, as_bytes("intruder"));
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().kind, KeyringErrorKind::KeyAlreadyExists) << other;
    EXPECT_TRUE(r.error().message().starts_with("Key already exists: a_b_c")) << r.error().message();
  }
  EXPECT_EQ(as_chars(store->load("a/b:c").value().view()), "second");
  // Once the owner's blob is removed the name is free for another id.
  ASSERT_TRUE(store->remove("a/b:c"));
  ASSERT_TRUE(store->store("a_b_c", as_bytes("new owner")));
  EXPECT_EQ(as_chars(store->load("a_b_c").value().view()), "new owner");
}

TEST(SoftwareBlobStore, OnlyTheStoreFolderIsOwnerOnly) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  auto store = open_store(tmp.path() / "host" / "keys");
  ::umask(old);
  EXPECT_EQ(mode_of(tmp.path() / "host"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "host" / "keys"), 0700u);
}

TEST(SoftwareBlobStore, LayoutListingAndSharing) {
  TempDir tmp;
  auto a = open_store(tmp.path());
  auto a2 = open_store(tmp.path());
  auto b = open_store(tmp.path(), "other");

  EXPECT_TRUE(a->list_keys().value().empty());
  EXPECT_TRUE(a->diagnostics().ends_with("\n- Stored keys: []"));

  ASSERT_TRUE(a->store("a:b*c", as_bytes("sanitised")));
  ASSERT_TRUE(a->store("x.y", as_bytes("dotted")));
  ASSERT_TRUE(a->store("empty", {}));
  EXPECT_EQ(fs::file_size(tmp.path() / "node.empty.blob"), 28u);
  EXPECT_TRUE(a->load("empty").value().empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "node.a_b_c.blob"));

  // The same data stored twice gives two different files (fresh nonce).
  const Bytes before = read_file(tmp.path() / "node.x.y.blob").value();
  ASSERT_TRUE(a->store("x.y", as_bytes("dotted")));
  EXPECT_NE(read_file(tmp.path() / "node.x.y.blob").value(), before);

  // A second store of the same alias reads the blobs; another alias has its
  // own key and does not list them.
  EXPECT_EQ(as_chars(a2->load("x.y").value().view()), "dotted");
  ASSERT_TRUE(b->store("mine", as_bytes("b")));
  EXPECT_TRUE(fs::exists(tmp.path() / "other.master.key"));
  EXPECT_EQ(b->list_keys().value(), std::vector<std::string>{"mine"});

  // Files that are not blobs of this alias are not listed.
  ASSERT_TRUE(write_file_atomic(tmp.path() / "node.blob", as_bytes("overlap"), 0600));
  ASSERT_TRUE(write_file_atomic(tmp.path() / "node.x.y.blob.tmp", as_bytes("tmp"), 0600));
  auto keys = a->list_keys().value();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a_b_c", "empty", "x.y"}));

  EXPECT_TRUE(a->exists("x.y"));
  ASSERT_TRUE(a->remove("x.y"));
  EXPECT_FALSE(a->exists("x.y"));
  EXPECT_TRUE(a->remove("never-stored"));
  EXPECT_EQ(a->load("x.y").error(), KeyringError::key_not_found("x.y"));
  EXPECT_FALSE(a->is_hardware_backed());
}

TEST(SecureBlobSelection, FallsBackToSoftwareAndLogsWhy) {
  TempDir tmp;
  std::mutex mu;
  std::vector<std::string> messages;
  log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    if (e.target == "orvim_keyring::storage") messages.emplace_back(e.message);
  });
  auto s = create_secure_blob_storage("fed-key-abc", tmp.path() / "keys");
  log::clear_sink();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->is_hardware_backed());
  EXPECT_TRUE((*s)->diagnostics().starts_with("SoftwareSecureBlobStorage:\n- Alias: fed-key-abc\n"));
  EXPECT_EQ(messages, (std::vector<std::string>{"Secure Enclave storage initialization failed, falling back to software",
                                                "Using software-only secure storage for wallet seeds",
                                                "SoftwareSecureBlobStorage initialized"}));

  // A directory that cannot be created fails with the software store's error.
  ASSERT_TRUE(write_file_atomic(tmp.path() / "file", as_bytes("x"), 0600));
  auto bad = create_secure_blob_storage("a", tmp.path() / "file" / "sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Storage failed: Failed to create storage directory: "))
      << bad.error().message();
}

TEST(TransportIdentityKeystore, GenerateLoadReplaceAndWrongLength) {
  TempDir tmp;
  auto storage = create_secure_blob_storage("node", tmp.path()).value();
  TransportIdentityKeystore ks(storage);

  auto none = ks.load("transport");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(ks.remove("transport"));

  ASSERT_TRUE(ks.generate_and_store("transport"));
  const auto first = ks.load("transport").value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  ASSERT_TRUE(ks.generate_and_store("transport"));
  const auto second = ks.load("transport").value();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 64u);
  EXPECT_FALSE(*first == *second);

  ASSERT_TRUE(storage->store("short", Bytes(32, 1)));
  auto wrong = ks.load("short");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, KeyringErrorKind::InvalidKey);
  EXPECT_EQ(wrong.error().message(), "Invalid key: transport identity short is 32 bytes, expected 64");
  EXPECT_EQ(ks.store("x", Bytes(63, 0)).error().kind, KeyringErrorKind::InvalidKey);

  ASSERT_TRUE(ks.remove("transport"));
  EXPECT_FALSE(ks.load("transport").value().has_value());
}

}  // namespace
}  // namespace orvim::keyring
