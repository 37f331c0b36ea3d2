// Node storage files: the two MessagePack files, their decoding rules, and
// what a node leaves on disk at shutdown (modes 0600 in a 0700 directory).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/msgpack.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-std/storage/file_storage.hpp"

namespace orvim::reticulum::std_ {
namespace {

TEST(StorageFiles, DecodingSkipsMalformedEntries) {
  using msgpack::Value;
  Bytes pk(64, 9);
  msgpack::Map m;
  m.emplace_back(Bytes(16, 1), msgpack::Array{Value(1.5), Value(Bytes(32, 2)), Value(pk), Value(Bytes{7})});
  m.emplace_back(Bytes(15, 1), msgpack::Array{Value(1.5), Value(Bytes(32, 2)), Value(pk), Value()});  // short key
  m.emplace_back(Bytes(16, 3), msgpack::Array{Value(2), Value(7), Value(pk), Value(Bytes{})});         // int time
  m.emplace_back(Bytes(16, 4), msgpack::Array{Value(2), Value(7), Value(Bytes(63, 0)), Value()});      // short key bytes
  auto r = decode_known_destinations(msgpack::encode(Value(m)));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  Hash16 one{}, three{};
  one.fill(1);
  three.fill(3);
  EXPECT_EQ(r->at(one).app_data, Bytes{7});
  EXPECT_EQ(r->at(three).packet_hash, Bytes(32, 0));  // wrong type -> zeros
  EXPECT_FALSE(r->at(three).app_data);                 // empty -> absent
  EXPECT_EQ(*decode_known_destinations(encode_known_destinations(*r)), *r);
  EXPECT_EQ(decode_known_destinations(msgpack::encode(Value(msgpack::Array{}))).error(), "known_destinations: expected map");

  auto l = decode_packet_hashlist(msgpack::encode(Value(msgpack::Array{Value(Bytes(32, 5)), Value(Bytes(31, 1)),
                                                                       Value(std::string(32, 'a')), Value(Bytes(32, 5))})));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 2u);  // duplicates and wrong lengths dropped
  EXPECT_EQ(decode_packet_hashlist(Bytes{0xc1}).error().rfind("msgpack decode error: ", 0), 0u);
}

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
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvim::reticulum::std_
