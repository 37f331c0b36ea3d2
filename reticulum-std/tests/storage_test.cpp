// Node storage files: the two MessagePack files, their decoding rules, and
// what a node leaves on disk at shutdown (modes 0600 in a 0700 directory).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/file.hpp"
#include "base/msgpack.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-std/storage/file_storage.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/temp_dir.hpp"

namespace orvim::reticulum::std_ {
namespace {

// The entries are built by hand because the encoder takes typed records and could not produce
// these shapes. A bad entry costs only itself, while a file whose outermost value is not a map
// fails as a whole.
TEST(StorageFiles, DecodingSkipsMalformedEntries) {
  using msgpack::Value;
  Bytes pk(64, 9);
  msgpack::Map m;
  // The array holds time, packet hash, public key and app data, in that order.
  m.emplace_back(Bytes(16, 1), msgpack::Array{Value(1.5), Value(Bytes(32, 2)), Value(pk), Value(Bytes{7})});
  m.emplace_back(Bytes(15, 1), msgpack::Array{Value(1.5), Value(Bytes(32, 2)), Value(pk), Value()});  // short key
  m.emplace_back(Bytes(16, 3), msgpack::Array{Value(2), Value(7), Value(pk), Value(Bytes{})});         // int time
  m.emplace_back(Bytes(16, 4), msgpack::Array{Value(2), Value(7), Value(Bytes(63, 0)), Value()});      // short key bytes
  auto r = decode_known_destinations(msgpack::encode(Value(m)));
  ASSERT_TRUE(r) << r.error();
  // Four entries went in. The 15-byte key and the 63-byte public key each drop theirs, while an
  // integer time and a packet hash of the wrong type do not.
  ASSERT_EQ(r->size(), 2u);
  Hash16 one{}, three{};
  one.fill(1);
  three.fill(3);
  EXPECT_EQ(r->at(one).app_data, Bytes{7});
  EXPECT_EQ(r->at(three).packet_hash, Bytes(32, 0));  // wrong type -> zeros
  EXPECT_FALSE(r->at(three).app_data);                 // empty -> absent
  // A second pass changes nothing: the zeros put in for the bad packet hash are written out as an
  // ordinary 32-byte hash.
  EXPECT_EQ(*decode_known_destinations(*encode_known_destinations(*r)), *r);
  // An empty array is well-formed MessagePack, so this error comes from the check of the outer
  // type and not from the parser.
  EXPECT_EQ(decode_known_destinations(msgpack::encode(Value(msgpack::Array{}))).error(), "known_destinations: expected map");

  // Duplicates and wrong lengths dropped; what stays comes out in
  // ascending byte order whatever the file's order.
  auto l = decode_packet_hashlist(msgpack::encode(Value(msgpack::Array{Value(std::string(32, 'a')), Value(Bytes(32, 9)),
                                                                       Value(Bytes(32, 5)), Value(Bytes(31, 1)),
                                                                       Value(Bytes(32, 9))})));
  ASSERT_TRUE(l);
  Hash32 five{}, nine{}, a{};
  five.fill(5);
  nine.fill(9);
  a.fill('a');
  // The letter 'a' is 97, so the order is 5, 9, 97. The 32-byte text counts as a hash just like
  // binary, and the second 9 is gone.
  EXPECT_EQ(*l, (std::vector<Hash32>{five, nine, a}));
  // MessagePack never uses the byte 0xc1, so the parser itself fails. Only the start of the
  // message is fixed here.
  EXPECT_EQ(decode_packet_hashlist(Bytes{0xc1}).error().rfind("msgpack decode error: ", 0), 0u);
}

// Writes through one storage object and reads through another, so whatever the second one knows
// has come from the disk.
TEST(StorageFiles, FlushWritesPrivateFilesThatReload) {
  char tmpl[] = "/tmp/rns-store-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto sdir = dir / "s";
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  DestinationHash d(id.hash());
  Hash32 ph{};
  ph.fill(0x42);
  {
    // The directory "s" does not exist yet; opening has to create it. The enclosing block destroys
    // this storage before the files are examined.
    auto fs = FileStorage::open(sdir);
    ASSERT_TRUE(fs) << fs.error();
    (*fs)->remember_identity(d, *Identity::from_public_key_bytes(id.public_key_bytes()));
    (*fs)->add_packet_hash(ph);
    (*fs)->store_ratchet_keys(d, Bytes{1, 2, 3});
    ASSERT_TRUE((*fs)->flush());
  }
  for (const char* f : {"known_destinations", "packet_hashlist"}) {
    struct stat st{};
    ASSERT_EQ(::stat((sdir / f).c_str(), &st), 0) << f;
    // The mask drops the file type bits, which st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st{};
  ASSERT_EQ(::stat((sdir / "ratchetkeys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = FileStorage::open(sdir);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->get_known_identity(d));
  EXPECT_EQ((*again)->get_known_identity(d)->hash(), id.hash());
  EXPECT_TRUE((*again)->has_packet_hash(ph));
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::filesystem::remove_all(dir, ec);
}

// Takes a list of pairs and not a std::map, so that a case can hold duplicate keys, keys that are
// not text, and a chosen order.
Bytes ratchet_map(std::vector<std::pair<msgpack::Value, msgpack::Value>> entries) {
  return msgpack::encode(msgpack::Value(msgpack::Map(std::move(entries))));
}

TEST(RatchetFiles, FileFormAndItsReadingRules) {
  using msgpack::Value;
  Key32 k{};
  // Bytes 0 to 31 all differ, so a shifted or reordered ratchet could not pass the comparison at
  // the end.
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  auto enc = encode_ratchet_file(RatchetFile{k, 1700000000.25});
  // One byte of map header, 8 for the key "ratchet", 34 for the 32 bytes with their binary header,
  // 9 for the key "received" and 9 for the double make 61.
  EXPECT_EQ(enc.size(), 61u);
  const Bytes r32(k.begin(), k.end());
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // Unknown text keys are tolerated, but a key that is not valid text spoils the file. In the
  // duplicate case the first value is too short, so accepting the file proves that the last one
  // was used.
  const Case cases[] = {
      {"own encoding", enc, true},
      {"integer time and a further key", ratchet_map({{"x", 1}, {"ratchet", r32}, {"received", 5}}), true},
      {"ratchet as a 32-byte text", ratchet_map({{"ratchet", std::string(32, 'r')}, {"received", 1.0}}), true},
      {"later duplicate wins", ratchet_map({{"ratchet", Bytes(31, 0)}, {"ratchet", r32}, {"received", 1.0}}), true},
      {"31-byte ratchet", ratchet_map({{"ratchet", Bytes(31, 0)}, {"received", 1.0}}), false},
      {"text time", ratchet_map({{"ratchet", r32}, {"received", "now"}}), false},
      {"time missing", ratchet_map({{"ratchet", r32}}), false},
      {"ratchet missing", ratchet_map({{"received", 1.0}}), false},
      {"binary key", ratchet_map({{Value(Bytes{1}), 1}, {"ratchet", r32}, {"received", 1.0}}), false},
      {"key not UTF-8", ratchet_map({{Value(std::string("\xc3")), 1}, {"ratchet", r32}, {"received", 1.0}}), false},
      {"empty map", ratchet_map({}), false},
      {"an array", msgpack::encode(Value(msgpack::Array{Value(r32), Value(1.0)})), false},
      {"not MessagePack", Bytes{0xc1}, false},
      {"empty file", Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_ratchet_file(c.bytes).has_value(), c.ok);
  }
  auto back = decode_ratchet_file(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ratchet, k);
  // Exact comparison is right here: a quarter has a finite binary form, so the double holds this
  // time without rounding.
  EXPECT_EQ(back->received_s, 1700000000.25);
}

// Names are written in lower case and read in either case. A name with anything besides the 32
// digits is no ratchet name, which is what keeps other files in the directory from being loaded.
TEST(RatchetFiles, NamesAreThirtyTwoHexDigits) {
  Hash16 h{};
  for (std::size_t i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hash_file_name(h), "000102030405060708090a0b0c0d0e0f");
  h[0] = 0xAB;
  EXPECT_EQ(hash_file_name(h).substr(0, 2), "ab");
  EXPECT_EQ(hash_from_file_name("AB0102030405060708090A0B0C0D0E0F"), h);
  // In turn: a suffix, 31 digits, an empty name, a digit that is not hex, and another suffix.
  for (const char* bad : {"ab0102030405060708090a0b0c0d0e0f.tmp", "ab0102030405060708090a0b0c0d0e0", "",
                          "zz0102030405060708090a0b0c0d0e0f", "ab0102030405060708090a0b0c0d0e0f.out"})
    EXPECT_FALSE(hash_from_file_name(bad)) << bad;
}

// A ratchet expires when its age is at least the maximum, and one received in the future has age
// 0. The result comes in ascending order of destination.
TEST(RatchetFiles, ExpiryTakesEveryRatchetOfTheMaximumAge) {
  auto d = [](std::uint8_t b) {
    Hash16 h{};
    h.fill(b);
    return DestinationHash(h);
  };
  // The entries are listed out of order on purpose; the map sorts them by hash, and the expected
  // lists follow that order.
  const std::map<DestinationHash, KnownRatchet> table{
      {d(3), KnownRatchet{{}, 4000}}, {d(1), KnownRatchet{{}, 4001}}, {d(2), KnownRatchet{{}, 6000}},
      {d(4), KnownRatchet{{}, 0}}};
  struct Case {
    std::uint64_t now, max_age;
    std::vector<DestinationHash> expired;
  };
  // In the last case the age of d(3) is UINT64_MAX - 4000, exactly the maximum, and d(1) is one
  // short. Adding the maximum to the receipt time instead would wrap: 4001 + (UINT64_MAX - 4000)
  // gives 0, and d(1) would wrongly expire.
  const Case cases[] = {
      {5000, 1000, {d(3), d(4)}},               // 4000 is exactly old enough, 4001 not, the future is age 0
      {5000, 0, {d(1), d(2), d(3), d(4)}},      // age 0 reaches a maximum of 0
      {5000, 5001, {}},
      {UINT64_MAX, UINT64_MAX - 4000, {d(3), d(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << "/" << c.max_age);
    EXPECT_EQ(collect_expired_ratchets(table, c.now, c.max_age), c.expired);
  }
}

// Follows ratchets through a store, a restart with a later clock base and an expiry. Receipt times
// are node milliseconds in memory but Unix seconds in the files, so every restart has to convert
// them.
TEST(RatchetFiles, ReceivedRatchetsPersistReloadAndExpireWithTheirFiles) {
  char tmpl[] = "/tmp/rns-ratchet-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto rdir = dir / "ratchets";
  Hash16 h1{}, h2{};
  h1.fill(0x11);
  h2.fill(0x22);
  Key32 k{};
  k.fill(7);
  // The Unix time in milliseconds that corresponds to node time 0 of the first run.
  constexpr std::uint64_t kEpoch = 1'700'000'000'000;
  {
    auto fs = FileStorage::open(dir, kEpoch);
    ASSERT_TRUE(fs) << fs.error();
    (*fs)->store_known_ratchet(DestinationHash(h1), k, 2500);
    (*fs)->store_known_ratchet(DestinationHash(h2), k, 9000);
    // No flush is called in this block. The ratchet can be read at once, and both files must be
    // there when the storage is gone.
    ASSERT_TRUE((*fs)->get_known_ratchet(DestinationHash(h1)));
  }
  const auto f1 = rdir / hash_file_name(h1);
  struct stat st{};
  ASSERT_EQ(::stat(rdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same 61 bytes as in the encoding test; the destination is in the file name and not in the
  // content.
  EXPECT_EQ(st.st_size, 61);
  auto content = decode_ratchet_file(*read_file(f1));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->ratchet, k);
  // Node time 2500 becomes (1700000000000 + 2500) / 1000 = 1700000002.5 seconds.
  EXPECT_DOUBLE_EQ(content->received_s, static_cast<double>(kEpoch + 2500) / 1000.0);

  // Beside them: a damaged file, an interrupted write, an unrelated name
  // and a ratchet named in upper case.
  const auto damaged = rdir / "33333333333333333333333333333333";
  // This name has no pid and no nonce, so the stale file clean-up does not match it, and it is not
  // 32 hex digits, so the loader passes over it too.
  const auto tmp = rdir / (hash_file_name(h1) + ".tmp");
  const auto out = rdir / (hash_file_name(h1) + ".out");
  ASSERT_TRUE(write_file_atomic(damaged, ratchet_map({{"ratchet", Bytes(31, 0)}, {"received", 1.0}}), 0600));
  ASSERT_TRUE(write_file_atomic(tmp, Bytes{0xc1}, 0600));
  ASSERT_TRUE(write_file_atomic(out, Bytes{0xc1}, 0600));
  ASSERT_TRUE(write_file_atomic(rdir / "44444444444444444444444444444444", Bytes{}, 0600));
  // The rename frees the first name, so no second damaged file is left. The write that follows
  // replaces the empty content with a valid ratchet received 60 s before the first run's time 0.
  std::filesystem::rename(rdir / "44444444444444444444444444444444", rdir / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(write_file_atomic(rdir / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                encode_ratchet_file(RatchetFile{k, static_cast<double>(kEpoch) / 1000.0 - 60}), 0600));

  // A later start: node time 0 is 5 s after the first run's; a receipt
  // before that comes back at time 0.
  auto fs = FileStorage::open(dir, kEpoch + 5000);
  ASSERT_TRUE(fs) << fs.error();
  Hash16 ha{};
  ha.fill(0xAA);
  ASSERT_TRUE((*fs)->get_known_ratchet(DestinationHash(h1)));
  // Received at 1700000002.5 s, but time 0 is now 1700000005 s. The difference is negative and is
  // held at 0, since node times are unsigned.
  EXPECT_EQ((*fs)->get_known_ratchet(DestinationHash(h1))->received_at_ms, 0u);
  // 9000 ms on the old base is 5000 less on the new one.
  EXPECT_EQ((*fs)->get_known_ratchet(DestinationHash(h2))->received_at_ms, 4000u);
  ASSERT_TRUE((*fs)->get_known_ratchet(DestinationHash(ha)));
  EXPECT_EQ((*fs)->get_known_ratchet(DestinationHash(ha))->received_at_ms, 0u);
  // Its name is a ratchet name but its content is not valid, so the start deletes it. The two
  // files below fail on the name alone and are left in place.
  EXPECT_FALSE(std::filesystem::exists(damaged));
  EXPECT_TRUE(std::filesystem::exists(tmp));
  EXPECT_TRUE(std::filesystem::exists(out));

  // Expiry at node time 5000 with a maximum age of 1001: h1 and the
  // upper-case one (time 0) go with their files, h2 (age 1000) stays.
  EXPECT_EQ((*fs)->expire_known_ratchets(5000, 1001), 2u);
  EXPECT_FALSE((*fs)->get_known_ratchet(DestinationHash(h1)));
  EXPECT_FALSE((*fs)->get_known_ratchet(DestinationHash(ha)));
  EXPECT_TRUE((*fs)->get_known_ratchet(DestinationHash(h2)));
  EXPECT_FALSE(std::filesystem::exists(f1));
  // The file must go under the name it really has. A path made with hash_file_name would be in
  // lower case and would miss it on a case-sensitive file system.
  EXPECT_FALSE(std::filesystem::exists(rdir / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_TRUE(std::filesystem::exists(rdir / hash_file_name(h2)));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(RatchetFiles, AFailedWriteKeepsTheRatchetInMemory) {
  char tmpl[] = "/tmp/rns-ratchet-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // Opened while the name "ratchets" is still free, so that the failure strikes the store and not
  // the start.
  auto fs = FileStorage::open(dir);
  ASSERT_TRUE(fs);
  // A plain file where the directory belongs.
  ASSERT_TRUE(write_file_atomic(dir / "ratchets", Bytes{1}, 0600));
  Hash16 h{};
  h.fill(5);
  (*fs)->store_known_ratchet(DestinationHash(h), Key32{}, 10);
  // A path below a plain file cannot be created even by root, so the write fails whoever runs the
  // test. The ratchet must still serve this run.
  EXPECT_TRUE((*fs)->get_known_ratchet(DestinationHash(h)));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}



// Remembers a new random identity under its own hash and returns that hash. Each call adds a
// separate record and leaves the known destinations waiting for a flush. Only the public half is
// handed over.
DestinationHash remember_one(FileStorage& fs) {
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  DestinationHash d(id.hash());
  fs.remember_identity(d, *Identity::from_public_key_bytes(id.public_key_bytes()));
  return d;
}

// The two files fail in different ways: one parses but has the wrong outer type, the other does
// not parse. Either way the start goes on with an empty table and a warning.
TEST(StorageFiles, ADamagedTableFileCostsItsTableNotTheNode) {
  LogCapture log("reticulum_std::storage");
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "known_destinations", msgpack::encode(msgpack::Value(msgpack::Array{})), 0600));
  ASSERT_TRUE(write_file_atomic(dir.path / "packet_hashlist", Bytes{0xc1}, 0600));
  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs) << fs.error();
  EXPECT_TRUE(log.has("reticulum_std::storage",
                      "Failed to load known_destinations: serialization error: known_destinations: expected map"));
  // The end of the decoder's message is not fixed here, so the line is matched by its beginning
  // and its level.
  bool hashes_warned = false;
  for (const auto& l : log.take())
    hashes_warned |= l.level == log::Level::Warn &&
                     l.message.rfind("Failed to load packet_hashlist: serialization error: msgpack decode error: ", 0) == 0;
  EXPECT_TRUE(hashes_warned);
  EXPECT_TRUE((*fs)->known().empty());
  // The next flush writes good files over the damaged ones.
  DestinationHash d = remember_one(**fs);
  Hash32 ph{};
  ph.fill(3);
  (*fs)->add_packet_hash(ph);
  ASSERT_TRUE((*fs)->flush());
  EXPECT_TRUE(log.has("reticulum_std::storage", "Saved 1 known destinations to storage"));
  EXPECT_TRUE(log.has("reticulum_std::storage", "Saved 1 packet hashes to storage"));
  // Calls reset on the unique_ptr inside the result. The first storage is destroyed before the
  // same directory is opened again.
  fs->reset();
  // Drops the lines so far, so that those checked below belong to the second start.
  log.take();
  auto again = FileStorage::open(dir.path);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->get_known_identity(d));
  EXPECT_TRUE(log.has("reticulum_std::storage", "Loaded 1 known destinations from storage"));
  EXPECT_TRUE(log.has("reticulum_std::storage", "Loaded 1 packet hashes from storage"));
  // Loading marks nothing as changed, so this flush succeeds without writing.
  ASSERT_TRUE((*again)->flush());
  EXPECT_TRUE(log.has("reticulum_std::storage", "Flush skipped — nothing dirty"));
}

// Each table has its own mark for unsaved changes. A failed write leaves its mark set and does not
// stop the other file from being written.
TEST(StorageFiles, AFailedWriteIsReportedAndRetriedWhileTheOtherFileIsSaved) {
  LogCapture log("reticulum_std::storage");
  TempDir dir;
  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs);
  // A directory where the file belongs: the rename over it fails.
  std::filesystem::create_directory(dir.path / "known_destinations");
  remember_one(**fs);
  Hash32 ph{};
  ph.fill(9);
  (*fs)->add_packet_hash(ph);
  auto r = (*fs)->flush();
  ASSERT_FALSE(r);
  // The caller gets the same error text that is logged below behind the name of the file.
  EXPECT_EQ(r.error().rfind("storage error: Failed to rename temp file: ", 0), 0u) << r.error();
  bool error_logged = false;
  for (const auto& l : log.take())
    error_logged |= l.level == log::Level::Error && l.message == "Failed to save known_destinations: " + r.error();
  EXPECT_TRUE(error_logged);
  // Written by the flush that reported the failure, so one bad file does not hold up the other.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "packet_hashlist"));
  // Works because the directory is empty. With the name free again, the next rename can succeed.
  std::filesystem::remove(dir.path / "known_destinations");
  ASSERT_TRUE((*fs)->flush());  // still marked, written now
  EXPECT_TRUE(log.has("reticulum_std::storage", "Saved 1 known destinations to storage"));
  EXPECT_FALSE(log.has("reticulum_std::storage", "Saved 1 packet hashes to storage"));  // written before
}

// The limit is checked on writing, so that no file is saved which a later start would refuse to
// read.
TEST(StorageFiles, WritersRefuseFilesTooLargeToReadBack) {
  std::map<Hash16, KnownDestination> m;
  m[Hash16{}] = KnownDestination{1.0, Bytes(32, 0), Bytes(64, 1), std::nullopt};
  auto full = encode_known_destinations(m);
  ASSERT_TRUE(full);
  // The limit is inclusive: an output of exactly that size is accepted, and one byte less is
  // refused.
  EXPECT_TRUE(encode_known_destinations(m, full->size()));
  auto over = encode_known_destinations(m, full->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "msgpack encode error: output exceeds " + std::to_string(full->size() - 1) + " bytes");
  // Two hashes take 1 + 2 * 34 = 69 bytes, well over 10.
  auto hl = encode_packet_hashlist({Hash32{}, Hash32{}}, 10);
  ASSERT_FALSE(hl);
  EXPECT_EQ(hl.error(), "msgpack encode error: output exceeds 10 bytes");
}

// The bound is applied at the flush, after the timestamps of known identities have been renewed.
// Eviction by age therefore strikes records that no identity stands behind before those in use.
TEST(StorageFiles, KnownDestinationsAreBoundedOldestFirst) {
  TempDir dir;
  // On disk: two older records the node never saw this run, one of them
  // with app data and its own packet hash; the other's key is no identity
  // (its Ed25519 half is not a canonical point), so no flush refreshes it.
  OsRandomSource rng;
  Identity kept = Identity::generate(rng);
  std::map<Hash16, KnownDestination> disk;
  auto pk = kept.public_key_bytes();
  disk[kept.hash()] = KnownDestination{10.0, Bytes(32, 0xaa), Bytes(pk.begin(), pk.end()), Bytes{1, 2}};
  Hash16 stale{};
  stale.fill(0xee);
  Bytes stale_key(64, 0xff);
  // Clears the top bit, the sign. The second half then reads as 2^255 - 1 in little-endian order,
  // which is above the field prime 2^255 - 19 and so not canonical.
  stale_key[63] = 0x7f;
  // Guards the premise: if this key were accepted, the flush would refresh the record and the test
  // would prove nothing.
  ASSERT_FALSE(Identity::from_public_key_bytes(stale_key));
  disk[stale] = KnownDestination{5.0, Bytes(32, 0), stale_key, std::nullopt};
  ASSERT_TRUE(write_file_atomic(dir.path / "known_destinations", *encode_known_destinations(disk), 0600));

  // The arguments are a clock base of 0 and a limit of three records. The two on disk fit.
  auto fs = FileStorage::open(dir.path, 0, 3);
  ASSERT_TRUE(fs);
  ASSERT_EQ((*fs)->known().size(), 2u);
  // Two new identities: at the flush the map stays at three, the oldest
  // (the stale record) leaves first, and the refreshed ones are kept.
  DestinationHash first = remember_one(**fs);
  // Two loaded and two new records make four, so exactly one has to leave.
  DestinationHash last = remember_one(**fs);
  ASSERT_TRUE((*fs)->flush());
  EXPECT_EQ((*fs)->known().size(), 3u);
  EXPECT_FALSE((*fs)->known().contains(stale));
  EXPECT_TRUE((*fs)->known().contains(first.bytes));
  EXPECT_TRUE((*fs)->known().contains(last.bytes));
  // A refreshed record keeps its packet hash and app data.
  EXPECT_EQ((*fs)->known().at(kept.hash()).app_data, Bytes({1, 2}));
  // Only the timestamp is renewed. Building the record afresh from the identity would lose these
  // two fields.
  EXPECT_EQ((*fs)->known().at(kept.hash()).packet_hash, Bytes(32, 0xaa));
  // The flush does not bring the evicted record back from the file.
  auto written = decode_known_destinations(*read_file(dir.path / "known_destinations", 1 << 20));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 3u);
  // A flush that merged the old file back in without regard to the eviction would fail here.
  EXPECT_FALSE(written->contains(stale));
}

// Uses the system clock because the files hold Unix times; a steady clock counts from an arbitrary
// point and could not be compared with them.
double unix_now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A flush with something to save stamps every record whose key is an identity with the current
// time. Records that are not identities are written back as they were read.
TEST(StorageFiles, AFlushRefreshesEveryKnownIdentityAndOnlyThose) {
  TempDir dir;
  OsRandomSource rng;
  Identity old_id = Identity::generate(rng);
  const auto old_pk = old_id.public_key_bytes();
  Hash16 orphan{};  // on disk, but no identity: its key is not one
  orphan.fill(0x0e);
  Bytes orphan_key(64, 0xff);
  orphan_key[63] = 0x7f;
  std::map<Hash16, KnownDestination> disk;
  disk[old_id.hash()] = KnownDestination{10.0, Bytes(32, 0xaa), Bytes(old_pk.begin(), old_pk.end()), Bytes{1, 2}};
  // The packet hash is five bytes long on purpose. A wrong length, unlike a wrong type, is kept,
  // and the comparison with this record at the end relies on it.
  disk[orphan] = KnownDestination{20.0, Bytes(5, 0xbb), orphan_key, std::nullopt};
  ASSERT_TRUE(write_file_atomic(dir.path / "known_destinations", *encode_known_destinations(disk), 0600));

  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs);
  // Loading sets no flag: nothing is written, nothing refreshed.
  ASSERT_TRUE((*fs)->flush());
  // Had the flush refreshed anything, this would be the current time and not 10.
  EXPECT_EQ((*fs)->known().at(old_id.hash()).timestamp_s, 10.0);

  // Remembering one new identity refreshes, at the flush, every identity
  // the node knows, including the one that was only loaded.
  const DestinationHash fresh = remember_one(**fs);
  // Taken after the identity was remembered, so a timestamp set at that moment would be too early.
  // The two readings enclose the flush alone.
  const double before = unix_now_s();
  ASSERT_TRUE((*fs)->flush());
  const double after = unix_now_s();
  auto written = decode_known_destinations(*read_file(dir.path / "known_destinations", 1 << 20));
  ASSERT_TRUE(written);
  // The loaded identity, the orphan and the new identity.
  ASSERT_EQ(written->size(), 3u);
  for (const Hash16& h : {old_id.hash(), fresh.bytes}) {
    const auto& kd = written->at(h);
    EXPECT_GE(kd.timestamp_s, before);
    EXPECT_LE(kd.timestamp_s, after);
  }
  EXPECT_EQ(written->at(old_id.hash()).packet_hash, Bytes(32, 0xaa));
  EXPECT_EQ(written->at(old_id.hash()).app_data, Bytes({1, 2}));
  EXPECT_EQ(Bytes(written->at(old_id.hash()).public_key), Bytes(old_pk.begin(), old_pk.end()));
  // No packet hash was given for a new identity, so the field is filled with 32 zeros.
  EXPECT_EQ(written->at(fresh.bytes).packet_hash, Bytes(32, 0));
  EXPECT_FALSE(written->at(fresh.bytes).app_data);
  EXPECT_EQ(written->at(orphan), disk.at(orphan));  // not an identity: untouched
  // The table in memory is refreshed together with the file, so the two agree after a flush.
  EXPECT_EQ((*fs)->known().at(old_id.hash()).timestamp_s, written->at(old_id.hash()).timestamp_s);
}

// The decoders read one value and ignore what follows. An incomplete first value is still refused,
// so a cut-off file is not mistaken for a short one.
TEST(StorageFiles, AStrayByteAfterTheValueIsIgnored) {
  using msgpack::Value;
  Bytes pk(64, 9);
  msgpack::Map m;
  m.emplace_back(Bytes(16, 1), msgpack::Array{Value(1.5), Value(Bytes(32, 2)), Value(pk), Value()});
  const Bytes known = msgpack::encode(Value(m));
  const Bytes hashes = msgpack::encode(Value(msgpack::Array{Value(Bytes(32, 5)), Value(Bytes(32, 6))}));
  // A complete integer, a byte that is never valid, an array header without its element, and two
  // complete values. The last two bytes show that more than one byte may follow.
  const Bytes tails[] = {{0x00}, {0xc1}, {0x91}, {0x90, 0x90}};
  for (const auto& tail : tails) {
    // The cast makes the stream print a number; a byte type would be printed as a character.
    SCOPED_TRACE(testing::Message() << "tail starting 0x" << std::hex << int(tail[0]));
    // Fresh copies each time, so that the tails do not pile up.
    Bytes k = known, h = hashes;
    k.insert(k.end(), tail.begin(), tail.end());
    h.insert(h.end(), tail.begin(), tail.end());
    auto dk = decode_known_destinations(k);
    ASSERT_TRUE(dk) << dk.error();
    EXPECT_EQ(dk->size(), 1u);
    auto dh = decode_packet_hashlist(h);
    ASSERT_TRUE(dh) << dh.error();
    EXPECT_EQ(dh->size(), 2u);
  }
  // A truncated first value is still an error.
  EXPECT_EQ(decode_known_destinations(ByteSpan(known).first(known.size() - 1)).error().rfind("msgpack decode error: ", 0), 0u);

  // And through a start: both tables load.
  TempDir dir;
  OsRandomSource rng;
  Identity id = Identity::generate(rng);
  const auto idpk = id.public_key_bytes();
  std::map<Hash16, KnownDestination> disk;
  // Here the key has to be a real one, since the record must come back as an identity and not just
  // pass the decoder.
  disk[id.hash()] = KnownDestination{1.0, Bytes(32, 0), Bytes(idpk.begin(), idpk.end()), std::nullopt};
  Bytes kf = *encode_known_destinations(disk);
  // A line feed, such as an editor may add at the end of a file.
  kf.push_back(0x0a);
  Bytes hf = hashes;
  hf.push_back(0x0a);
  ASSERT_TRUE(write_file_atomic(dir.path / "known_destinations", kf, 0600));
  ASSERT_TRUE(write_file_atomic(dir.path / "packet_hashlist", hf, 0600));
  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs);
  EXPECT_TRUE((*fs)->get_known_identity(DestinationHash(id.hash())));
  Hash32 five{};
  five.fill(5);
  EXPECT_TRUE((*fs)->has_packet_hash(five));
}

// Puts the number into the first four bytes, lowest first, so that different numbers give
// different hashes and the number can be read back. 200,000 is 0x00030d40 and starts 40 0d 03 00.
Hash32 nth_hash(std::uint32_t i) {
  Hash32 h{};
  for (int b = 0; b < 4; ++b) h[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  h[31] = 0x5a;
  return h;
}

// The filter keeps two generations. Hashes enter the current one; once it holds more than 50,000
// it becomes the previous one and the older previous one is dropped. Lookups consult both.
TEST(StorageFiles, TheDuplicateFilterHoldsOneHundredThousandAndIsSavedByGeneration) {
  TempDir dir;
  // Declared outside the block because the sizes are compared with the file and the restarted
  // filter after the first storage is gone.
  std::size_t current = 0, previous = 0;
  {
    auto fs = FileStorage::open(dir.path);
    ASSERT_TRUE(fs);
    // 50,001 hashes fill the first generation, which then becomes the
    // previous one; 50,001 more push it out entirely.
    for (std::uint32_t i = 0; i < 50'001; ++i) (*fs)->add_packet_hash(nth_hash(i));
    // The first batch has already moved to the previous generation and is still found there.
    EXPECT_TRUE((*fs)->has_packet_hash(nth_hash(0)));
    for (std::uint32_t i = 0; i < 50'001; ++i) (*fs)->add_packet_hash(nth_hash(100'000 + i));
    EXPECT_FALSE((*fs)->has_packet_hash(nth_hash(0)));
    // The last hash of the first batch has gone too: a generation is dropped whole, not hash by
    // hash.
    EXPECT_FALSE((*fs)->has_packet_hash(nth_hash(50'000)));
    EXPECT_TRUE((*fs)->has_packet_hash(nth_hash(100'000)));
    // A partly filled current generation beside a full previous one.
    for (std::uint32_t i = 0; i < 1000; ++i) (*fs)->add_packet_hash(nth_hash(200'000 + i));
    // The sizes are read before the flush; the file must hold exactly their sum.
    current = (*fs)->packet_hash_filter().current_size();
    previous = (*fs)->packet_hash_filter().previous_size();
    ASSERT_EQ(current, 1000u);
    ASSERT_EQ(previous, 50'001u);
    ASSERT_TRUE((*fs)->flush());
  }
  // The file: the current generation first, then the previous one, and
  // nothing older. Read as written (the decoder sorts).
  auto file = msgpack::decode(*read_file(dir.path / "packet_hashlist", kPacketHashlistMaxBytes));
  ASSERT_TRUE(file);
  const msgpack::Array* list = file->as_array();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), current + previous);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Bytes* h = (*list)[i].as_bin();
    ASSERT_TRUE(h && h->size() == 32) << i;
    std::uint32_t n = 0;
    // Rebuilds the number from the highest byte down, the reverse of nth_hash.
    for (int b = 3; b >= 0; --b) n = (n << 8) | (*h)[static_cast<std::size_t>(b)];
    if (i < current) {
      // The number ranges tell the generations apart: 200,000 and up were added last, 100,000 to
      // 150,000 before them. Order within a generation is not checked.
      ASSERT_GE(n, 200'000u) << i;
    } else {
      ASSERT_GE(n, 100'000u) << i;
      ASSERT_LT(n, 200'000u) << i;
    }
  }
  // A restart puts every saved hash into the current generation; the
  // previous one starts empty. Being over half the filter, the whole saved
  // set becomes the previous generation with the next hash added.
  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs);
  // 1000 + 50,001 = 51,001 hashes, already above the size at which a generation is retired.
  // Loading alone does not retire it.
  EXPECT_EQ((*fs)->packet_hash_filter().current_size(), current + previous);
  EXPECT_EQ((*fs)->packet_hash_filter().previous_size(), 0u);
  (*fs)->add_packet_hash(nth_hash(300'000));
  EXPECT_EQ((*fs)->packet_hash_filter().current_size(), 0u);
  // The new hash makes 51,002 and moves with the others, so the current generation is empty again.
  EXPECT_EQ((*fs)->packet_hash_filter().previous_size(), current + previous + 1);
  EXPECT_TRUE((*fs)->has_packet_hash(nth_hash(100'000)));
  // Hashes from both saved generations survive the restart and the change of generation after it.
  EXPECT_TRUE((*fs)->has_packet_hash(nth_hash(200'000)));
}

// The key bytes are stored as an opaque block and returned unchanged. No flush is called, so
// storing them has to be enough to bring them back.
TEST(StorageFiles, OwnRatchetKeysComeBackAfterARestart) {
  TempDir dir;
  Hash16 a{}, b{};
  a.fill(0xa1);
  b.fill(0xb2);
  {
    auto fs = FileStorage::open(dir.path);
    ASSERT_TRUE(fs);
    (*fs)->store_ratchet_keys(DestinationHash(a), Bytes{1, 2, 3});
  }
  // Written while no storage is open, so that the next start finds it.
  ASSERT_TRUE(write_file_atomic(dir.path / "ratchetkeys" / hash_file_name(b), Bytes{}, 0600));
  auto fs = FileStorage::open(dir.path);
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->get_ratchet_keys(DestinationHash(a)), Bytes({1, 2, 3}));
  // An empty file yields no keys at all, not an empty value.
  EXPECT_FALSE((*fs)->get_ratchet_keys(DestinationHash(b)));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "ratchetkeys" / hash_file_name(b)));  // empty: deleted
}

}  // namespace
}  // namespace orvim::reticulum::std_
