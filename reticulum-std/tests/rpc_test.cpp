// The shared-instance RPC: the pickle codec (data only, hostile programs
// refused), the handshake state machine, a running node's socket answered
// by Python's own multiprocessing.connection.Client, and a server of our own
// spoken to frame by frame.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "base/codec.hpp"
#include "base/msgpack.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/rpc/md5.hpp"
#include "reticulum-std/rpc/pickle.hpp"
#include "reticulum-std/rpc/rpc.hpp"
#include "reticulum-std/rpc/server.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_::rpc {
namespace {

// Takes two digits per byte. An odd last digit is dropped without notice, and std::stoi throws
// when a pair does not begin with a hex digit, so the literals in the tests have to be well
// formed.
Bytes unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string hex(ByteSpan b) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

TEST(Md5, Rfc1321AndRfc2104Vectors) {
  EXPECT_EQ(hex(md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  std::string abc = "abc";
  EXPECT_EQ(hex(md5(ByteSpan(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))), "900150983cd24fb0d6963f7d28e17f72");
  // 80 bytes, more than one 64-byte MD5 block, so the state has to carry over from one block to
  // the next; the empty and three-byte inputs above fit in a single padded block.
  std::string longer = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ(hex(md5(ByteSpan(reinterpret_cast<const std::uint8_t*>(longer.data()), longer.size()))),
            "57edf4a22be3c955ac49da2e2107b67a");
  // The key is shorter than a block, so this covers the zero-padded key and not the case where a
  // long key is hashed first.
  std::string key = "Jefe", msg = "what do ya want for nothing?";
  EXPECT_EQ(hex(hmac_md5(ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                         ByteSpan(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()))),
            "750c783e6ab0b503eaa86e310a5db738");
}

// Pickles written by CPython (protocols 2, 4 and 5).
TEST(Pickle, ReadsCPythonPickles) {
  auto v = decode_pickle(unhex("80027d71002858030000006765747101580a000000706174685f7461626c65710258080000006d61785f686f707371034b03752e"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->debug(), "{\"get\": \"path_table\", \"max_hops\": 3}");
  auto w = decode_pickle(unhex("80059539000000000000007d94288c0464726f70948c0470617468948c1064657374696e6174696f6e5f68617368944310000102030405060708090a0b0c0d0e0f94752e"));
  ASSERT_TRUE(w) << w.error().message;
  // get() is tested before it is dereferenced, so a missing key ends the test here instead of
  // crashing it on the next line.
  ASSERT_TRUE(w->get("destination_hash"));
  EXPECT_EQ(w->get("destination_hash")->as_bytes().size(), 16u);
  // [1, -1, 2**40, -2**70, 1.5, None, True, (1,2), (1,2,3,4), b'x', 'é', frozenset([1]), {2,3}]
  auto x = decode_pickle(unhex("80049551000000000000005d94284b014affffffff8a060000000000018a090000000000000000c0473ff80000000000004e884b014b028694284b014b024b034b047494430178948c02c3a994284b0191948f94284b024b0390652e"));
  ASSERT_TRUE(x) << x.error().message;
  // 2**40 still fits a 64-bit integer and prints in decimal. -2**70 does not, and prints as its
  // nine two's complement bytes, highest first: 2**72 - 2**70 is c0 followed by eight zero bytes.
  EXPECT_EQ(x->debug(), "[1, -1, 1099511627776, Int(c00000000000000000), 1.5, None, True, (1, 2), (1, 2, 3, 4), b\"x\", \"\xc3\xa9\", frozenset({1}), {2, 3}]");
}

// The message is compared in full, not just the failure, so each row shows that the program was
// stopped by the check it was written for and not by some other defect met earlier.
TEST(Pickle, RefusesCodeAndMalformedPrograms) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"80049514000000000000008c05706f736978948c0673797374656d9493942e", "forbidden opcode STACK_GLOBAL"},  // os.system
      {"63706f7369780a73797374656d0a70300a2e", "forbidden opcode GLOBAL"},
      {"8003294e52", "forbidden opcode REDUCE"},
      {"80037d4e62", "forbidden opcode BUILD"},
      {"8003284e6f", "forbidden opcode OBJ"},
      {"80034e81", "forbidden opcode NEWOBJ"},
      {"80044e92", "forbidden opcode NEWOBJ_EX"},
      {"5031320a2e", "forbidden opcode PERSID"},
      {"4e512e", "forbidden opcode BINPERSID"},
      {"820100", "forbidden opcode EXT1"},
      {"83010000", "forbidden opcode EXT2"},
      {"8401000000", "forbidden opcode EXT4"},
      {"69706f7369780a73797374656d0a", "forbidden opcode INST"},
      {"8003", "truncated"},
      {"8003580a000000616263", "truncated"},                   // length beyond the input
      {"8004ffffffff", "unknown opcode 0xff"},
      {"80034e4e2e", "stack not a single value at STOP"},
      {"8003612e", "stack underflow"},
      {"8003683f2e", "memo key not found"},
      {"80037d5d4e732e", "unhashable key"},                    // {[]: None}
      {"80034e2e00", "trailing bytes after STOP"},
      {"8003580200000080802e", "invalid utf-8"},
  };
  // The hex text goes into the failure messages because it is what tells the rows apart; several
  // share an error.
  for (const auto& c : cases) {
    auto r = decode_pickle(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message, c.error) << c.hex;
  }
}

TEST(Pickle, MemoCopiesCannotExplode) {
  // A list, memoised, then a list of two copies of it, memoised, repeated:
  // each round doubles the tree, so the value budget must stop it.
  Bytes p{0x80, 0x04, ']', 0x94};
  // Each round pops the last list ('0'), which the memo still holds, opens a new one, appends memo
  // entry k to it twice and memoises the result as entry k + 1. Forty rounds take 360 bytes of
  // input, yet the tree written out in full would have 2**40 innermost lists.
  for (int i = 0; i < 40; ++i) {
    // The index after 'h' is a single byte, which is enough for 40 rounds.
    std::uint8_t k = static_cast<std::uint8_t>(i);
    p.insert(p.end(), {'0', ']', '(', 'h', k, 'h', k, 'e', 0x94});
  }
  p.push_back('.');
  auto r = decode_pickle(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too many values");
  // Deep nesting is bounded too.
  Bytes deep{0x80, 0x04};
  // 200 empty lists are pushed, then 199 appends fold each into the one below it. One value is
  // left at the stop, so the program is well formed and the depth alone is the reason to refuse
  // it.
  for (int i = 0; i < 200; ++i) deep.push_back(']');
  for (int i = 0; i < 199; ++i) deep.push_back('a');
  deep.push_back('.');
  auto d = decode_pickle(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "too deep");
}

TEST(Pickle, WritesProtocolThreeThatReadsBack) {
  Value d = Value::dict();
  // The numbers need different integer forms: -5 is negative, 70000 is above the 65535 that two
  // bytes hold, and 2**40 does not fit in 32 bits.
  d.set_item(Value::string("b"), Value::list({Value::i64(-5), Value::i64(70000), Value::i64(1ll << 40), Value::f64(0.25)}));
  // 300 bytes is above 255, so the length cannot be written in the one-byte form.
  d.set_item(Value::string("a"), Value::bytes(Bytes(300, 7)));
  // Pickle has short opcodes for tuples of up to three members; a fourth member forces the marked
  // form.
  d.set_item(Value::string("t"), Value::tuple({Value::none(), Value::boolean(false), Value::string("x"), Value::i64(1)}));
  auto enc = encode_pickle(d);
  ASSERT_TRUE(enc);
  // The protocol opcode and its number come first and the stop opcode last; the reader on the
  // other side relies on both.
  EXPECT_EQ((*enc)[0], 0x80);
  EXPECT_EQ((*enc)[1], 0x03);
  EXPECT_EQ(enc->back(), '.');
  auto back = decode_pickle(*enc);
  ASSERT_TRUE(back);
  // Compares whole values, so a change of type on the way, such as a tuple coming back as a list,
  // would count as a difference.
  EXPECT_EQ(*back, d);
  EXPECT_EQ(d.entries()[0].first.text(), "a");  // sorted keys
}

TEST(RpcRequests, RecognisesCommandsAndRefusesTheRest) {
  // Packs a request the way a MessagePack client would send it, so the rows can be written as
  // plain maps.
  auto mp = [](msgpack::Map m) { return msgpack::encode(msgpack::Value(std::move(m))); };
  // Only the first MessagePack value is read: what follows it, even a byte
  // that is never valid MessagePack, is not looked at.
  Bytes trailing = mp({{"get", "link_count"}});
  trailing.push_back(0xc1);
  Bytes two_values = mp({{"drop", "announce_queues"}});
  const Bytes second = mp({{"get", "link_count"}});
  two_values.insert(two_values.end(), second.begin(), second.end());
  struct Ok {
    Bytes payload;
    const char* debug;
  } oks[] = {
      {mp({{"get", "path_table"}, {"max_hops", 3}}), "GetPathTable { max_hops: Some(3) }"},
      {trailing, "GetLinkCount"},
      {two_values, "DropAnnounceQueues"},
  };
  for (const auto& c : oks) {
    auto ok = parse_request(c.payload);
    ASSERT_TRUE(ok) << c.debug << ": " << ok.error().message();
    // The encoding is returned next to the request because the answer has to go out in the same
    // one; the server hands it on to the handler for that purpose.
    EXPECT_EQ(ok->second, RpcEncoding::Msgpack);
    EXPECT_EQ(ok->first.debug(), c.debug);
  }
  // The start of each text also shows which decoder took the payload: the input beginning 80 03
  // fails as a pickle, while those beginning 81, and even the empty one, fail as MessagePack.
  struct Case {
    Bytes payload;
    const char* error;
  } cases[] = {
      {mp({{"get", "nothing"}}), "invalid message format: unknown get command: nothing"},
      {mp({{"drop", "everything"}}), "invalid message format: unknown drop command: everything"},
      {mp({{"get", "next_hop"}}), "invalid message format: missing destination_hash"},
      {mp({{"get", "packet_rssi"}}), "invalid message format: missing packet_hash"},
      {mp({{"destination_data", "eat"}, {"destination_hash", Bytes(16)}}), "invalid message format: unknown destination_data operation: eat"},
      {mp({{"other", 1}}), "invalid message format: unrecognized request"},
      {msgpack::encode(msgpack::Value(msgpack::Array{})), "invalid message format: expected dict"},
      {Bytes{0x81, 0xd4, 0x01, 0x00, 0x01}, "invalid message format: unsupported msgpack map key"},
      {Bytes{0x81, 0xa1, 'x', 0xd4, 0x01, 0x00}, "invalid message format: unexpected msgpack ext type"},
      {Bytes{0x81, 0xa1, 0xff, 0x01}, "invalid message format: non-utf8 msgpack key"},
      {Bytes{}, "invalid message format: msgpack decode: msgpack: truncated input"},
      {Bytes{0x81, 0xa3, 'g', 'e', 't'}, "invalid message format: msgpack decode: msgpack: truncated input"},  // a key without its value
      {unhex("8003630a"), "pickle error: deserialize: forbidden opcode GLOBAL"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.payload);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The request's form in the "RPC request: {} ({})" log line: a time as the
// shortest text that reads back the same, a reason quoted with its quotes
// and control characters escaped, so one request is one line.
TEST(RpcRequests, BlackholeDebugFormShowsTimeAndReasonExactly) {
  struct Case {
    std::optional<double> until;
    std::optional<std::string> reason;
    // The text after the hash, without the closing brace. Whole numbers keep a fraction, so 2.0
    // does not become 2, while 1e20 stays in exponent form instead of being written out with all
    // its zeros.
    const char* fields;
  } cases[] = {
      {1.5, "spam", "until: Some(1.5), reason: Some(\"spam\")"},
      {2.0, std::nullopt, "until: Some(2.0), reason: None"},
      {1766000000.25, std::nullopt, "until: Some(1766000000.25), reason: None"},
      {1e20, std::nullopt, "until: Some(1e20), reason: None"},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "until: Some(NaN), reason: None"},
      {-std::numeric_limits<double>::infinity(), std::nullopt, "until: Some(-inf), reason: None"},
      {std::nullopt, "say \"no\"\nnow\\", "until: None, reason: Some(\"say \\\"no\\\"\\nnow\\\\\")"},
  };
  for (const auto& c : cases) {
    RpcRequest r;
    r.kind = RpcRequestKind::BlackholeIdentity;
    // Two bytes are enough here: debug() prints whatever bytes it is given as a decimal list and
    // does not check the length of a hash.
    r.hash = Bytes{1, 2};
    r.until = c.until;
    r.reason = c.reason;
    EXPECT_EQ(r.debug(), std::string("BlackholeIdentity { identity_hash: [1, 2], ") + c.fields + " }");
  }
}

TEST(RpcAnswers, EncodingFailuresCarryTheirTexts) {
  Value with_list_key = Value::dict();
  // set_item accepts a list as a key, although decode_pickle refuses such a dict as unhashable, so
  // the refusal has to come from the encoder.
  with_list_key.set_item(Value::list({}), Value::i64(1));
  // Kinds without a MessagePack form are refused as keys with the key text.
  Value with_frozenset_key = Value::dict();
  // The second argument makes the set a frozenset, a kind that Python does allow as a dict key.
  with_frozenset_key.set_item(Value::set({Value::i64(1)}, true), Value::i64(1));
  Value with_int_key = Value::dict();
  // Nine bytes, 72 bits, so the number is kept as a big integer and has no 64-bit form to fall
  // back on.
  with_int_key.set_item(Value::big_int(Bytes(9, 0x11)), Value::i64(1));
  const Value blob = Value::bytes(Bytes(100, 7));  // MessagePack: c4 64 + 100 bytes
  // Two bytes of header and 100 of content.
  const std::size_t packed = 102;
  // Measured and not written as a number, so the two pickle rows sit exactly on the limit and one
  // byte under it whatever header the encoder chooses.
  const std::size_t pickled = encode_pickle(blob)->size();
  struct Case {
    Value v;
    RpcEncoding enc;
    // The limit is inclusive and counts the encoded bytes, header included: the blob passes with
    // 102 and fails with 101.
    std::size_t max;
    const char* error;  // nullptr: encodes
  } cases[] = {
      {Value::set({Value::i64(1)}, false), RpcEncoding::Msgpack, kMaxFramePayload,
       "invalid message format: cannot msgpack-encode response value: "},
      {with_list_key, RpcEncoding::Msgpack, kMaxFramePayload, "invalid message format: unsupported msgpack map key: "},
      {with_frozenset_key, RpcEncoding::Msgpack, kMaxFramePayload, "invalid message format: unsupported msgpack map key: "},
      {with_int_key, RpcEncoding::Msgpack, kMaxFramePayload, "invalid message format: unsupported msgpack map key: "},
      {blob, RpcEncoding::Msgpack, packed, nullptr},
      {blob, RpcEncoding::Msgpack, packed - 1, "invalid message format: msgpack encode: answer exceeds 101 bytes"},
      {blob, RpcEncoding::Pickle, pickled, nullptr},
      {blob, RpcEncoding::Pickle, pickled - 1, "pickle error: serialize: answer exceeds "},
  };
  for (const auto& c : cases) {
    auto r = encode_response(c.v, c.enc, c.max);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      // In the rows that succeed the limit equals the exact size, so this also shows that nothing
      // was cut off to make the answer fit.
      EXPECT_EQ(r->size(), c.max);
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    // rfind with position 0 is a test for a prefix. What follows the prefix is left open, since it
    // holds details such as the measured pickle size.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

TEST(RpcAnswers, AnnounceFrequencyOverTheRing) {
  // The rate is the number of announces divided by the gaps between them plus the time since the
  // last one. For 1000 and 2000 at 3000 that is 2 announces over 1000 + 1000 ms, so 1.0 per
  // second. At 1500 the time since the last counts as 0, which leaves 2 over 1000 ms, so 2.0.
  struct Case {
    // Node times in milliseconds, in the order the announces were recorded, which need not be
    // ascending.
    std::vector<std::uint64_t> times;
    std::uint64_t now;
    double per_second;
  } cases[] = {
      {{}, 5000, 0.0},
      {{4000}, 5000, 0.0},  // one announce is no rate
      {{1000, 2000}, 3000, 1.0},
      {{1000, 2000}, 1500, 2.0},          // a clock reading before the newest adds nothing
      {{2000, 1000}, 3000, 1.0},          // a backward gap counts as none
      {{1000, 1000}, 1000, 0.0},          // no time between them
      {{0, 500, 1000, 1500}, 2000, 2.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(announce_frequency(c.times, c.now), c.per_second) << c.times.size();
}

// Node times in answers are wall-clock times read when the answer is made:
// after the wall clock was stepped (back an hour, forward a day) they move
// with it, while the uptime, which the node clock alone measures, does not.
// The node clock here does not start near the wall clock either, as after
// a restart whose clock floor was ahead of the wall.
TEST(RpcAnswers, NodeTimesFollowTheWallClockAndUptimeTheNodeClock) {
  // This clock moves only when the test advances it, so the differences below are exact and do not
  // depend on how fast the test runs.
  ManualClock clock(5'000'000);
  ProtocolNodeBuilder pb;
  pb.config.transport_enabled = true;
  pb.config.announce_rate_target_ms = 60'000;
  auto node = pb.build(clock, std::make_unique<MemoryStorage>());
  // Taken before the advance: the uptime is measured from here, so it must come to 90 s in the
  // answer.
  const std::uint64_t start_ms = clock.now_ms();
  clock.advance(90'000);
  const std::uint64_t now = clock.now_ms();
  // Read from the node's configuration so that the expected values follow it if the default expiry
  // changes.
  const std::uint64_t interval = node->transport().config.path_expiry_secs * 1000;
  DestinationHash d;
  d.bytes.fill(0x5a);
  PathEntry path;
  // The entry is given an expiry and no time of learning, so the answer has to work back from it.
  // With the wall clock at W, "expires" is W - 30 + interval / 1000 and "timestamp" is that less
  // the interval, W - 30.
  path.expires_at_ms = now - 30'000 + interval;  // learnt 30 s ago
  path.hops = 2;
  node->transport().storage->insert_path(d, path);
  // The first time comes back as "last", 10 s before the wall clock, and the second as
  // "blocked_until", 50 s after it.
  node->transport().storage->insert_rate_entry(d, RateEntry{now - 10'000, now + 50'000, 3});

  RpcRequest paths;
  paths.kind = RpcRequestKind::GetPathTable;
  RpcRequest rates;
  rates.kind = RpcRequestKind::GetRateTable;
  RpcRequest stats;
  stats.kind = RpcRequestKind::GetInterfaceStats;
  const double wall = 1'766'000'000.25;
  // The node and its clock stay untouched between the passes; just the wall time in the context
  // changes. A wall time remembered from an earlier pass would show up as a wrong value in the
  // second or third.
  for (const double step : {0.0, -3600.0, 86400.0}) {
    SCOPED_TRACE(step);
    RpcContext ctx;
    // The two fields belong to different clocks and units: start_ms is node time in milliseconds,
    // wall_now_s is wall time in seconds.
    ctx.start_ms = start_ms;
    ctx.wall_now_s = wall + step;
    const Value p = handle_request(paths, *node, ctx);
    ASSERT_EQ(p.items().size(), 1u);
    EXPECT_DOUBLE_EQ(p.items()[0].get("timestamp")->as_f64(), wall + step - 30.0);
    EXPECT_DOUBLE_EQ(p.items()[0].get("expires")->as_f64(), wall + step - 30.0 + static_cast<double>(interval) / 1000);
    const Value r = handle_request(rates, *node, ctx);
    ASSERT_EQ(r.items().size(), 1u);
    EXPECT_DOUBLE_EQ(r.items()[0].get("last")->as_f64(), wall + step - 10.0);
    EXPECT_DOUBLE_EQ(r.items()[0].get("blocked_until")->as_f64(), wall + step + 50.0);
    // (now - start_ms) / 1000, so 90.0 in every pass, even when the wall clock is a day ahead.
    EXPECT_DOUBLE_EQ(handle_request(stats, *node, ctx).get("transport_uptime")->as_f64(), 90.0);
  }
}

// A fixed nonce, 0 to 39, makes the session's challenge predictable, so the test can compute the
// right reply without reading the challenge first.
std::array<std::uint8_t, 40> nonce() {
  std::array<std::uint8_t, 40> n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}

TEST(RpcSession, HandshakeBothDigestsAndBounds) {
  Bytes key(32, 0x42);
  // The signed message is the digest name in braces followed by the nonce, 8 + 40 = 48 bytes. A
  // digest over the nonce alone would not match.
  Bytes msg = Bytes{'{', 's', 'h', 'a', '2', '5', '6', '}'};
  auto n = nonce();
  msg.insert(msg.end(), n.begin(), n.end());
  {
    RpcSession s(key, n);
    // An MD5 reply is the bare 16-byte digest with no name in front, and it is accepted although
    // the challenge names sha256.
    auto md5r = hmac_md5(key, msg);
    auto st = s.feed(frame(md5r));
    EXPECT_FALSE(st.error);
    EXPECT_EQ(st.out, frame(Bytes{'#', 'W', 'E', 'L', 'C', 'O', 'M', 'E', '#'}));
    // The client's own challenge has nothing after the marker, so the message the server must sign
    // is empty.
    std::string ch = "#CHALLENGE#";
    st = s.feed(frame(ByteSpan(reinterpret_cast<const std::uint8_t*>(ch.data()), ch.size())));
    auto empty_mac = hmac_md5(key, {});
    EXPECT_EQ(st.out, frame(empty_mac));  // MD5 of the empty message
    // The handshake runs both ways: the session counts as authenticated after the client has in
    // turn accepted the server's digest.
    st = s.feed(frame(Bytes{'#', 'W', 'E', 'L', 'C', 'O', 'M', 'E', '#'}));
    EXPECT_TRUE(s.authenticated());
    // The request frame may arrive in pieces.
    Bytes req = frame(msgpack::encode(msgpack::Value(msgpack::Map{{"get", "link_count"}})));
    // Three bytes do not even complete the four-byte length, so the session has to keep them and
    // join them to the next piece without reporting a request or an error.
    st = s.feed(ByteSpan(req).subspan(0, 3));
    EXPECT_FALSE(st.request);
    st = s.feed(ByteSpan(req).subspan(3));
    ASSERT_TRUE(st.request);
    EXPECT_EQ(st.request->first.kind, RpcRequestKind::GetLinkCount);
  }
  {
    RpcSession s(key, n);
    auto mac = crypto::hmac_sha256(key, msg);
    // A SHA-256 reply repeats the digest name in front of its 32 bytes, which is how the session
    // tells it from an MD5 one. The first bad row below has the 32 bytes without the name and
    // fails.
    Bytes r{'{', 's', 'h', 'a', '2', '5', '6', '}'};
    r.insert(r.end(), mac.begin(), mac.end());
    EXPECT_FALSE(s.feed(frame(r)).error);
  }
  // The last two rows consist of a length field with no body, so they must be refused as soon as
  // the header is read, before any payload is awaited or stored. A length of -1 is how Python's
  // connections announce their large message format.
  struct Bad {
    Bytes bytes;
    const char* error;
  } bad[] = {
      {frame(Bytes(32, 0)), "authentication failed"},
      {frame(Bytes(16, 0)), "authentication failed"},
      {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, "invalid message format: large message format not supported"},
      {Bytes{0x00, 0x00, 0x10, 0x00}, "invalid message format: message too large"},  // 4096 before authentication
  };
  // A new session for each row, so that every input is judged as the first reply to a challenge
  // and not in a state left by the row before.
  for (const auto& b : bad) {
    RpcSession s(key, n);
    auto st = s.feed(b.bytes);
    ASSERT_TRUE(st.error);
    EXPECT_EQ(st.error->message(), b.error);
  }
}

// ---- a running node answered by CPython's multiprocessing client ----

std::string python() {
  // The project's own virtual environment comes first, then whatever python3 the PATH gives.
  // Whether that one exists is not checked here; the callers try an import before they rely on it.
  std::string venv = std::string(ORVIM_SOURCE_DIR) + "/.venv/bin/python";
  if (std::filesystem::exists(venv)) return venv;
  return "python3";
}

// Goes through the shell and collects standard output alone, so callers add 2>&1 when they want to
// see tracebacks. The exit status is dropped and a failed popen gives an empty string, so callers
// have to judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Protocol 3 has no set opcodes: an answer holding a set or a frozenset is
// written as Python writes one there, the built-in type called on a list of
// the members, and Python reads it back as that set. Only MessagePack, which
// has no set at all, refuses it.
TEST(Pickle, SetsAreWrittenAsPythonWritesThemInProtocolThree) {
  // A set inside a dict, so the call has to leave its result on the stack at the place where the
  // dict expects a value.
  Value nested = Value::dict();
  nested.set_item(Value::string("s"), Value::set({Value::i64(3)}, true));
  const std::string set_call = "636275696c74696e730a7365740a";               // c builtins\nset\n
  const std::string frozenset_call = "636275696c74696e730a66726f7a656e7365740a";  // c builtins\nfrozenset\n
  struct Case {
    Value v;
    // The first row gives the members as 2, 1 and expects 4b01 before 4b02: the order written does
    // not depend on the order given, so equal sets encode to equal bytes.
    std::string hex;
    const char* python;  // the value as Python reads it back
  } cases[] = {
      {Value::set({Value::i64(2), Value::i64(1)}, false), "8003" + set_call + "5d284b014b02658552" "2e", "{1, 2}"},
      {Value::set({}, false), "8003" + set_call + "5d8552" "2e", "set()"},
      {Value::set({Value::i64(1)}, true), "8003" + frozenset_call + "5d284b01658552" "2e", "frozenset({1})"},
      {nested, "80037d28580100000073" + frozenset_call + "5d284b03658552" "752e", "{'s': frozenset({3})}"},
  };
  // Gathers the pickles as arguments for one Python run. They are hex digits, so the shell needs
  // no quoting around them.
  std::string args;
  for (const auto& c : cases) {
    auto enc = encode_pickle(c.v);
    ASSERT_TRUE(enc) << c.python << ": " << enc.error().message;
    EXPECT_EQ(hex(*enc), c.hex) << c.python;
    auto answer = encode_response(c.v, RpcEncoding::Pickle);
    ASSERT_TRUE(answer) << c.python << ": " << answer.error().message();
    EXPECT_EQ(*answer, *enc) << c.python;
    args += " " + c.hex;
  }
  // The reader takes data only, so it refuses the call it would have to make.
  auto back = decode_pickle(unhex(cases[0].hex));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "forbidden opcode GLOBAL");

  // Without Python the test ends here as passed and not as skipped, because the byte comparisons
  // above have already been made.
  if (std::system((python() + " -c 'import pickle' 2>/dev/null").c_str()) != 0) return;
  const std::string out =
      run(python() + " -c 'import pickle, sys\nfor h in sys.argv[1:]: print(repr(pickle.loads(bytes.fromhex(h))))'" +
          args + " 2>&1");
  // One line per argument in the order of the table, so a single comparison covers all the rows
  // and a traceback in the output makes it fail.
  std::string want;
  for (const auto& c : cases) want += std::string(c.python) + "\n";
  EXPECT_EQ(out, want);
}

TEST(RpcServer, AnsweredByPythonMultiprocessingClient) {
  if (std::system((python() + " -c 'import multiprocessing.connection' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no Python interpreter with multiprocessing";
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/rns-rpc-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    ReticulumNodeBuilder b;
    b.storage_path = dir / "storage";
    b.socket_dir = dir / "sock";
    b.shared_instance = true;
    b.enable_transport = true;
    b.config = Config{};
    InterfaceConfig srv;
    srv.type = "TCPServerInterface";
    srv.listen_ip = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, so parallel test runs do not collide; the peer
    // below asks the node which one it got.
    srv.listen_port = 0;
    b.interfaces = {srv};
    auto node = build_and_start(b);
    ASSERT_TRUE(node) << node.error().message;
    auto path = (*node)->rpc_socket_path();
    ASSERT_TRUE(path);
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Connecting to a Unix socket needs write permission on it, so 0600 keeps other ordinary users
    // out, and 0700 on the directory keeps them from reaching the path at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One peer connected over TCP, so the statistics have a row.
    ReticulumNodeBuilder pb;
    pb.storage_path = dir / "peer";
    pb.config = Config{};
    InterfaceConfig cl;
    cl.type = "TCPClientInterface";
    cl.target_host = "127.0.0.1";
    cl.target_port = *(*node)->tcp_server_port();
    pb.interfaces = {cl};
    auto peer = build_and_start(pb);
    ASSERT_TRUE(peer) << peer.error().message;
    // The node takes in the connection on its own time, so poll for it, 200 times 10 ms or about
    // two seconds at most. The assertion below reports a peer that did not get through.
    for (int i = 0; i < 200 && (*node)->interfaces().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ((*node)->interfaces().size(), 1u);
    auto keyb = (*node)->identity().private_key_bytes();
    // The key both sides use is the SHA-256 of the node's private key bytes. The node derives it
    // for itself, so the script is given the same digest in hex.
    auto digest = crypto::sha256(keyb->view());
    // Every request uses a connection of its own. The first word of each printed line is the label
    // the checks below search for, and the two refusals are caught in the script so that it can go
    // on and report them.
    std::string script = R"PY(
import sys, struct
from multiprocessing.connection import Client
path, key = sys.argv[1], bytes.fromhex(sys.argv[2])
c = Client(path, family="AF_UNIX", authkey=key)
c.send({"get": "interface_stats"})
st = c.recv()
print("ifaces", len(st["interfaces"]), st["transport_id"].hex(), sorted(st.keys()))
row = st["interfaces"][0]
print("row", row["type"], row["name"].startswith("tcp_server/127.0.0.1:"), row["status"], row["mode"], row["bitrate"], len(row), row["ifac_size"])
c = Client(path, family="AF_UNIX", authkey=key)
c.send({"get": "link_count"})
print("links", c.recv())
c = Client(path, family="AF_UNIX", authkey=key)
c.send({"blackhole_identity": b"\x01" * 16})
print("blackhole", c.recv())
c = Client(path, family="AF_UNIX", authkey=key)
c.send_bytes(b"\x81\xa3get\xaalink_count")   # MessagePack {"get": "link_count"}
print("msgpack", c.recv_bytes().hex())
try:
    Client(path, family="AF_UNIX", authkey=b"wrong key")
    print("wrongkey accepted")
except Exception as e:
    print("wrongkey", type(e).__name__)
c = Client(path, family="AF_UNIX", authkey=key)
c.send_bytes(bytes.fromhex("80049514000000000000008c05706f736978948c0673797374656d9493942e"))
try:
    c.recv_bytes()
    print("hostile answered")
except EOFError:
    print("hostile closed")
)PY";
    // The script goes into a file because its quotes and line breaks would not survive the shell
    // command line. It is closed before Python starts, so that nothing is still sitting in the
    // stdio buffer.
    std::filesystem::path sp = dir / "client.py";
    {
      FILE* f = std::fopen(sp.c_str(), "w");
      ASSERT_TRUE(f);
      std::fwrite(script.data(), 1, script.size(), f);
      std::fclose(f);
    }
    // The timeout ends a client that waits for an answer that does not come, and 2>&1 puts a
    // Python traceback into `out`, which the checks print when they fail.
    std::string out = run("timeout 30 " + python() + " " + sp.string() + " " + path->string() + " " +
                          hex(digest) + " 2>&1");
    auto tid = (*node)->identity().hash();
    EXPECT_NE(out.find("row TCPServerInterface True True 1 10000000 20 None"), std::string::npos) << out;
    // The sorted key list pins the exact set of statistics: a key added, removed or renamed breaks
    // this line.
    EXPECT_NE(out.find("ifaces 1 " + hex(tid) + " ['interfaces', 'network_id', 'probe_responder', 'rss', 'rxb', 'rxs', 'transport_id', 'transport_uptime', 'txb', 'txs']"), std::string::npos) << out;
    EXPECT_NE(out.find("links 0"), std::string::npos) << out;
    EXPECT_NE(out.find("blackhole False"), std::string::npos) << out;
    // The single byte 00 is zero in MessagePack, so a request sent in that encoding was answered
    // in it, while the same question sent as a pickle gave "links 0".
    EXPECT_NE(out.find("msgpack 00"), std::string::npos) << out;
    EXPECT_NE(out.find("wrongkey AuthenticationError"), std::string::npos) << out;
    EXPECT_NE(out.find("hostile closed"), std::string::npos) << out;
    (*node)->shutdown();
    EXPECT_TRUE(std::filesystem::exists(*path));  // the next start removes it
  }
  // With an error code remove_all does not throw, so a failed clean-up does not turn into a test
  // failure.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(RpcServer, ReplacesOnlyStaleSocketsOfOurs) {
  char tmpl[] = "/tmp/rns-sock-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto p = dir / "x";
  {
    // An ordinary empty file, later renamed to the socket's name. It has to be in place before the
    // node starts, since the check happens when the node tries to bind.
    FILE* f = std::fopen(p.c_str(), "w");
    std::fclose(f);
  }
  ReticulumNodeBuilder b;
  b.storage_path = dir / "storage";
  b.socket_dir = dir;
  b.shared_instance = true;
  // The instance name becomes part of the socket's file name, here "quendaril-rns-regular-rpc".
  b.instance_name = "regular";
  b.config = Config{};
  std::filesystem::rename(p, dir / "quendaril-rns-regular-rpc");
  // The node runs on without its RPC socket and says why; the file is
  // left alone.
  LogCapture log("reticulum_std::driver");
  auto n = build_and_start(b);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE((*n)->rpc_socket_path());
  bool warned = false;
  // The node logs other lines while starting, so one exact match among them is enough.
  for (const auto& l : log.take())
    warned |= l.level == log::Level::Warn &&
              l.message == "Failed to start RPC server: refusing to replace " +
                               (dir / "quendaril-rns-regular-rpc").string() + ": not a socket of this user";
  EXPECT_TRUE(warned);
  (*n)->shutdown();
  EXPECT_TRUE(std::filesystem::exists(dir / "quendaril-rns-regular-rpc"));  // left alone
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---- a server of our own, spoken to frame by frame ----

// An RPC server on an I/O thread of its own, in a private directory.
struct ServerOnThread {
  // Declared first so that it is destroyed last: the work guard and the server below both refer to
  // it.
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do. Without it the thread could end
  // before the test posts its first listen().
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::filesystem::path dir;
  std::filesystem::path path;
  std::shared_ptr<RpcServer> server;
  std::thread thread;

  // The server is created before the thread starts, so the thread finds it complete. It does not
  // listen yet: the test calls listen() through on_io().
  ServerOnThread(ByteSpan key, RpcHandler handler) {
    char tmpl[] = "/tmp/rns-rpcsrv-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "quendaril-rns-test-rpc";
    server = std::make_shared<RpcServer>(io, SecretBytes(key), std::move(handler));
    thread = std::thread([this] { io.run(); });
  }
  // Runs `f` on the I/O thread and waits for it.
  template <class F>
  auto on_io(F f) {
    // The posted lambda refers to this local task, which works because get() blocks here until the
    // I/O thread has a result; an exception from `f` comes out of get() as well. It must not be
    // called from the I/O thread, which would then wait for itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io, [&task] { task(); });
    return done.get();
  }
  // The order matters. stop() needs the I/O thread still running, because on_io() would wait
  // forever after io.stop(). The thread is joined before the members go, and the directory is
  // removed last, with the socket file that stop() leaves behind.
  ~ServerOnThread() {
    on_io([this] { server->stop(); });
    work.reset();
    io.stop();
    thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A blocking client socket whose reads give up after a few seconds.
struct RawClient {
  // -1 means there is no connection; the constructor leaves it so when connect fails, and tests
  // look at it to find out.
  int fd = -1;
  explicit RawClient(const std::filesystem::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies the terminating NUL too. The length is not checked, so paths must stay within the
    // small fixed sun_path array, as the short ones under /tmp do.
    std::memcpy(a.sun_path, path.c_str(), path.native().size() + 1);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~RawClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool send(ByteSpan payload) const {
    const Bytes f = frame(payload);
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE would
    // end the whole test program. A partial write counts as a failure and is not continued.
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  std::optional<Bytes> read() const {
    // recv may return fewer bytes than asked for, so this repeats until it has n. End of stream,
    // an error and the five-second timeout all give nullopt, and the caller cannot tell them
    // apart.
    auto exactly = [&](std::size_t n) -> std::optional<Bytes> {
      Bytes b(n);
      for (std::size_t got = 0; got < n;) {
        ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
      }
      return b;
    };
    auto len = exactly(4);
    if (!len) return std::nullopt;
    // The length is big-endian: 00 00 00 3b announces 59 bytes. A length of zero gives an empty
    // payload, which is not the same as nullopt.
    return exactly((std::size_t{(*len)[0]} << 24) | (std::size_t{(*len)[1]} << 16) | (std::size_t{(*len)[2]} << 8) | (*len)[3]);
  }
  // The whole exchange up to an authenticated connection (HMAC-MD5 both ways).
  bool authenticate(ByteSpan key) const {
    auto challenge = read();
    // 11 bytes of "#CHALLENGE#", 8 of "{sha256}" and 40 of nonce make 59.
    if (!challenge || challenge->size() != 59) return false;
    // Skips the 11 bytes of the marker; the remaining 48, digest name and nonce, are what gets
    // signed.
    if (!send(hmac_md5(key, ByteSpan(*challenge).subspan(11)))) return false;
    const Bytes welcome{'#', 'W', 'E', 'L', 'C', 'O', 'M', 'E', '#'};
    if (read() != welcome) return false;
    if (!send(Bytes{'#', 'C', 'H', 'A', 'L', 'L', 'E', 'N', 'G', 'E', '#'})) return false;
    const auto reply = hmac_md5(key, {});
    if (read() != Bytes(reply.begin(), reply.end())) return false;
    // The server does not answer this last message, so true means that it was sent and the request
    // may follow at once.
    return send(welcome);
  }
};

// Waits for a log line that starts with `prefix`.
bool wait_for_prefix(LogCapture& log, std::string_view prefix) {
  // Lines that did not match are kept so that a timeout can show what was logged instead.
  std::vector<LogCapture::Line> seen;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    for (auto& l : log.take()) {
      if (l.message.rfind(prefix, 0) == 0) return true;
      seen.push_back(std::move(l));
    }
  }
  // Reached after 30 seconds without a match; each line adds a failure of its own, so the caller's
  // failed expectation comes with the log.
  for (const auto& l : seen) ADD_FAILURE() << "logged instead: " << l.message;
  return false;
}

// A client that hangs up before its answer is written: the failed write is
// the connection's failure, logged like any other.
TEST(RpcServer, AFailedAnswerWriteIsLogged) {
  const Bytes key(32, 0x24);
  // Atomic because the test thread sets it and the handler reads it on the I/O thread. It is
  // declared before the server so that it outlives the handler that refers to it.
  std::atomic<int> client_fd{-1};
  ServerOnThread srv(key, [&](const RpcRequest&, RpcEncoding enc) -> Result<Bytes, RpcError> {
    // Gone before the answer: the peer's end is closed, nothing unread in it.
    ::close(client_fd.exchange(-1));
    // The handler itself succeeds, so the error that gets logged can come from nothing but the
    // write.
    return encode_response(Value::i64(0), enc);
  });
  ASSERT_TRUE(srv.on_io([&] { return srv.server->listen(srv.path); }));
  LogCapture log("reticulum_std::rpc");
  RawClient c(srv.path);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.authenticate(key));
  // Has to be set before the request is sent, since the handler may run as soon as the request
  // arrives.
  client_fd = c.fd;
  ASSERT_TRUE(c.send(msgpack::encode(msgpack::Value(msgpack::Map{{"get", "link_count"}}))));
  // Gives up the descriptor so that the destructor does not close it a second time, by when the
  // number could belong to another file.
  c.fd = -1;  // the handler closes it
  EXPECT_TRUE(wait_for_prefix(log, "RPC connection error: I/O error: "));
}

// Stopping the server leaves its socket file; the next server on the path
// takes it over (a stale socket of ours is removed before binding).
TEST(RpcServer, TheSocketFileOutlivesTheServer) {
  const Bytes key(32, 0x24);
  auto answer = [](const RpcRequest&, RpcEncoding enc) { return encode_response(Value::i64(7), enc); };
  std::filesystem::path path;
  {
    ServerOnThread first(key, answer);
    ASSERT_TRUE(first.on_io([&] { return first.server->listen(first.path); }));
    // The destructor of `first` calls stop() again later, so stop() has to put up with being
    // called twice. `first` itself stays in scope because its destructor would delete the
    // directory and the socket file with it.
    first.on_io([&] { first.server->stop(); });
    EXPECT_TRUE(std::filesystem::exists(first.path));
    ServerOnThread next(key, answer);
    // The second server listens on the first one's path and not on its own, so it finds the file
    // that was left there.
    auto r = next.on_io([&] { return next.server->listen(first.path); });
    ASSERT_TRUE(r) << r.error();
    RawClient c(first.path);
    ASSERT_TRUE(c.authenticate(key));
    ASSERT_TRUE(c.send(msgpack::encode(msgpack::Value(msgpack::Map{{"get", "link_count"}}))));
    // 7 in MessagePack is the single byte 07. It shows that the new server really answers on the
    // path, beyond listen() having succeeded.
    EXPECT_EQ(c.read(), Bytes{0x07});
  }
}

}  // namespace
}  // namespace orvim::reticulum::std_::rpc
