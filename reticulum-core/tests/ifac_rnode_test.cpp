// Interface authentication codes, action dispatch and RNode frames.
#include <gtest/gtest.h>

#include "reticulum-core/ifac/ifac.hpp"
#include "reticulum-core/rnode/rnode.hpp"

namespace orvim::reticulum {
namespace {

// Builds a config from a network name alone, with no passphrase; size is the number of code bytes
// ifac_apply adds to a packet. EXPECT_TRUE is used because the ASSERT macros return without a
// value and so cannot stand in a function that returns one.
IfacConfig make_config(std::string_view name, std::size_t size) {
  auto c = ifac_config_new(as_bytes(name), std::nullopt, size);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Gives 42 bytes: two zero header bytes, which leave the 0x80 flag bit clear, then 40 patterned
// ones. The cast keeps the low eight bits, so i = 37 gives 259, stored as 3.
Bytes sample_packet() {
  Bytes p{0x00, 0x00};
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
  return p;
}

TEST(Ifac, ApplyVerifyRoundTripAndLayout) {
  const IfacConfig c = make_config("mesh", 16);
  const Bytes p = sample_packet();
  auto masked = ifac_apply(c, p);
  ASSERT_TRUE(masked);
  ASSERT_EQ(masked->size(), p.size() + 16);
  // The top bit of the first byte marks a packet that carries a code; ifac_verify looks for it.
  EXPECT_TRUE((*masked)[0] & 0x80);
  // The code is the tail of a signature over the packet as it was before masking. Signing again
  // here must give the same bytes, so the comparison relies on deterministic signatures.
  const auto sig = *c.identity.sign(p);
  // The 16 code bytes sit right after the two header bytes and are readable there without
  // unmasking.
  EXPECT_TRUE(std::equal(sig.end() - 16, sig.end(), masked->begin() + 2));
  auto back = ifac_verify(c, *masked);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(Ifac, AnyChangedByteFails) {
  const IfacConfig c = make_config("mesh", 8);
  const Bytes masked = *ifac_apply(c, sample_packet());
  for (std::size_t i = 0; i < masked.size(); ++i) {
    Bytes m = masked;
    // Byte 0 gets a different flip because 0x80 there is the flag itself: clearing it would end in
    // MissingIfacFlag and never reach the code check.
    m[i] ^= (i == 0) ? 0x01 : 0x80;
    auto r = ifac_verify(c, m);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), IfacError::VerificationFailed) << i;
  }
  Bytes cleared = masked;
  cleared[0] &= 0x7F;
  EXPECT_EQ(ifac_verify(c, cleared).error(), IfacError::MissingIfacFlag);
}

TEST(Ifac, DerivationAndErrors) {
  auto by_name = ifac_config_new(as_bytes("secret"), std::nullopt, 16);
  auto by_pass = ifac_config_new(std::nullopt, as_bytes("secret"), 16);
  auto both = ifac_config_new(as_bytes("secret"), as_bytes("secret"), 16);
  ASSERT_TRUE(by_name && by_pass && both);
  // A single input gives the same identity whether it is passed as name or passphrase; giving
  // both, even with equal text, gives another one.
  EXPECT_EQ(by_name->identity.hash(), by_pass->identity.hash());
  EXPECT_NE(both->identity.hash(), by_name->identity.hash());
  // The code is cut from the end of a 64-byte Ed25519 signature, so 65 bytes cannot be supplied,
  // and 0 would leave nothing to check.
  EXPECT_EQ(ifac_config_new(as_bytes("x"), std::nullopt, 0).error(), IfacError::SizeTooSmall);
  EXPECT_EQ(ifac_config_new(as_bytes("x"), std::nullopt, 65).error(), IfacError::SizeTooLarge);
  EXPECT_EQ(ifac_apply(*by_name, Bytes{0x00}).error(), IfacError::PacketTooShort);
  // Two header bytes and a 16-byte code need 18 bytes, one more than given. The flag is set in the
  // filler, so the length is the only reason for this refusal.
  EXPECT_EQ(ifac_verify(*by_name, Bytes(17, 0x80)).error(), IfacError::PacketTooShort);
  EXPECT_EQ(ifac_verify(*by_name, Bytes(40, 0x00)).error(), IfacError::MissingIfacFlag);
  // Another network's code does not verify.
  const Bytes masked = *ifac_apply(*both, sample_packet());
  // Both configs use 16 code bytes, so only the differing keys can make this fail.
  EXPECT_EQ(ifac_verify(*by_name, masked).error(), IfacError::VerificationFailed);
}

// Records every send and answers with one fixed result, so a test can see what dispatch_actions
// handed over even when the send counts as failed.
class FakeInterface final : public Interface {
 public:
  FakeInterface(InterfaceId id, SendResult r) : id_(id), result_(r) {}
  InterfaceId id() const override { return id_; }
  std::string name() const override { return "fake_" + std::to_string(id_); }
  std::uint32_t mtu() const override { return static_cast<std::uint32_t>(kMtu); }
  std::uint32_t reserved_value() const override { return 0; }
  // Only a Closed fake is offline. The dispatch test still expects one send on it, so a broadcast
  // does not skip an interface for being offline.
  bool is_online() const override { return result_ != SendResult::Closed; }
  std::uint64_t airtime_ready_at(std::size_t, std::uint64_t now_ms) const override { return now_ms; }
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override {
    // The span does not own its bytes, so they are copied for checks made after the call.
    sent.emplace_back(Bytes(bytes.begin(), bytes.end()), targeted);
    return result_;
  }
  std::vector<std::pair<Bytes, bool>> sent;

 private:
  InterfaceId id_;
  SendResult result_;
};

TEST(Dispatch, BroadcastTargetedRetryAndIfac) {
  FakeInterface a(1, Interface::SendResult::Sent), b(2, Interface::SendResult::NoCapacity),
      c(3, Interface::SendResult::Closed);
  std::vector<Interface*> ifaces{&a, &b, &c};
  std::map<InterfaceId, IfacConfig> ifac;
  ifac.emplace(2, make_config("mesh", 8));
  const Bytes pkt = sample_packet();
  std::vector<Action> actions;
  // The second member names the interface to leave out, which is why `a` receives nothing.
  actions.push_back(Broadcast{pkt, InterfaceId{1}});
  actions.push_back(SendOnInterface{pkt, 2});
  actions.push_back(SendOnInterface{pkt, 9});  // unknown interface: dropped silently
  auto r = dispatch_actions(ifaces, actions, ifac);
  EXPECT_TRUE(a.sent.empty());
  // One copy comes from the broadcast and one from the targeted action, in action order; the flag
  // stored with each tells them apart.
  ASSERT_EQ(b.sent.size(), 2u);
  EXPECT_FALSE(b.sent[0].second);
  EXPECT_TRUE(b.sent[1].second);
  EXPECT_EQ(b.sent[0].first.size(), pkt.size() + 8);  // IFAC applied
  ASSERT_EQ(c.sent.size(), 1u);
  // Interface 3 has no entry in the ifac map, so its bytes go out unchanged.
  EXPECT_EQ(c.sent[0].first, pkt);
  // Failures: broadcast to 2 (no capacity), broadcast to 3 (closed), targeted 2.
  ASSERT_EQ(r.failures.size(), 3u);
  // The bool is true when the interface was closed and false when it only lacked capacity.
  EXPECT_EQ(r.failures[0], (std::pair<InterfaceId, bool>{2, false}));
  EXPECT_EQ(r.failures[1], (std::pair<InterfaceId, bool>{3, true}));
  EXPECT_EQ(r.failures[2], (std::pair<InterfaceId, bool>{2, false}));
  // Only the targeted send is kept for retry; the broadcast copy that met the same lack of
  // capacity is reported as a failure and dropped.
  ASSERT_EQ(r.retry.size(), 1u);
  EXPECT_EQ(r.retry[0].second, 2u);
  // These bytes already carry the code, so applying it again before a resend would add a second
  // one.
  EXPECT_EQ(r.retry[0].first, b.sent[1].first);  // the masked bytes
  // A plain send is one copy of a broadcast: not addressed to `a` alone.
  Interface& plain = a;
  EXPECT_EQ(plain.send(pkt), Interface::SendResult::Sent);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0], (std::pair<Bytes, bool>{pkt, false}));
}

TEST(Rnode, CommandFrames) {
  // Values go out high byte first between 0xC0 delimiters: 868000000 is 0x33BCA100.
  EXPECT_EQ(rnode_frequency_command(868'000'000), (Bytes{0xC0, 0x01, 0x33, 0xBC, 0xA1, 0x00, 0xC0}));
  EXPECT_EQ(rnode_radio_state_command(1), (Bytes{0xC0, 0x06, 0x01, 0xC0}));
  EXPECT_EQ(rnode_goodbye_command(), (Bytes{0xC0, 0x0A, 0xFF, 0xC0}));
  // Four commands share delimiters: a single 0xC0 both ends one frame and starts the next.
  EXPECT_EQ(rnode_detect_sequence(),
            (Bytes{0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0}));
  // 0xC0DB0001 Hz: both special bytes escaped.
  EXPECT_EQ(rnode_bandwidth_command(0xC0DB0001u), (Bytes{0xC0, 0x02, 0xDB, 0xDC, 0xDB, 0xDD, 0x00, 0x01, 0xC0}));
  EXPECT_EQ(rnode_short_airtime_limit_command(0x1234), (Bytes{0xC0, 0x0B, 0x12, 0x34, 0xC0}));
}

TEST(Rnode, ValidateRadioConfigTable) {
  struct Case {
    std::uint32_t f, bw;
    std::uint8_t tx, sf, cr;
    std::optional<RadioConfigError> err;
  };
  // Most rows sit on a limit or one step past it, such as 137000000 accepted and 136999999
  // refused. The last row breaks all five rules, which fixes the order of checking.
  const Case cases[] = {
      {137'000'000, 125000, 17, 7, 5, std::nullopt},
      {3'000'000'000u, 125000, 17, 7, 5, std::nullopt},
      {136'999'999, 125000, 17, 7, 5, RadioConfigError::FrequencyOutOfRange},
      {3'000'000'001u, 125000, 17, 7, 5, RadioConfigError::FrequencyOutOfRange},
      {868'000'000, 125001, 17, 7, 5, RadioConfigError::InvalidBandwidth},
      {868'000'000, 125000, 37, 7, 5, std::nullopt},
      {868'000'000, 125000, 38, 7, 5, RadioConfigError::TxPowerOutOfRange},
      {868'000'000, 125000, 17, 5, 5, std::nullopt},
      {868'000'000, 125000, 17, 12, 8, std::nullopt},
      {868'000'000, 125000, 17, 4, 5, RadioConfigError::SpreadingFactorOutOfRange},
      {868'000'000, 125000, 17, 13, 5, RadioConfigError::SpreadingFactorOutOfRange},
      {868'000'000, 125000, 17, 7, 4, RadioConfigError::CodingRateOutOfRange},
      {868'000'000, 125000, 17, 7, 9, RadioConfigError::CodingRateOutOfRange},
      {1, 3, 99, 1, 1, RadioConfigError::FrequencyOutOfRange},  // frequency reported first
  };
  for (const Case& c : cases) {
    auto r = validate_radio_config(c.f, c.bw, c.tx, c.sf, c.cr);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.err);
    } else {
      EXPECT_TRUE(r);
    }
  }
  EXPECT_EQ(message(RadioConfigError::TxPowerOutOfRange), "TX power out of range (0-37 dBm)");
}

TEST(Rnode, Airtime) {
  // For an empty payload num = 0 - 28 + 44 = 16 and den = 28, so one coded block gives 8 + 5 = 13
  // symbols. At 1024 us each, plus 12.25 symbols of preamble, that is 25856 us, rounded up to 26
  // ms.
  EXPECT_EQ(lora_airtime_ms(0, 125000, 7, 5), 26u);
  // SF 11: the denominator uses SF - 2; coding rate below 5 counts as 5.
  EXPECT_EQ(lora_airtime_ms(10, 125000, 11, 4), lora_airtime_ms(10, 125000, 11, 5));
  // Hand computation for 50 bytes, SF 11, CR 5: num = 400 - 44 + 44 = 400,
  // den = 36, ceil = 12, symbols = 68; symbol 16384 us; 16384*68 + 200704.
  EXPECT_EQ(lora_airtime_ms(50, 125000, 11, 5), (16384ull * 68 + 16384ull * 49 / 4 + 999) / 1000);
}

TEST(Rnode, SerialRadioConfigFrame) {
  // Only three fields are set, so the rest of the expected frame also fixes the defaults, such as
  // bandwidth 125000, sent as 00 01 E8 48.
  SerialRadioConfig c;
  c.frequency = 868'000'000;
  // A negative power is sent as a two's complement byte: -3 becomes 0xFD.
  c.tx_power = -3;
  c.csma_enabled = false;
  const auto f = serial_radio_config_frame(c);
  const std::array<std::uint8_t, 17> want = {0xA4, 0xA4, 0x33, 0xBC, 0xA1, 0x00, 0x00, 0x01, 0xE8,
                                             0x48, 7,    5,    0xFD, 0x00, 24,   0,    0};
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace orvim::reticulum
