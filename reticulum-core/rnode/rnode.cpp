// RNode frames, radio checks and airtime; see rnode.hpp.
#include "reticulum-core/rnode/rnode.hpp"

#include <algorithm>

#include "reticulum-core/packet/framing.hpp"

namespace orvim::reticulum {
namespace {
// Builds the byte strings sent to an RNode radio, checks radio parameters and computes LoRa time
// on air. The command builders differ only in command byte and payload width: they go through this
// helper, directly or by way of be32 and be16, and kiss_encode does the framing. The packet frame
// calls kiss_encode itself, since its payload is a span and not a short list. The functions keep
// no state, and the builders do not call validate_radio_config, so range checking is a separate
// step for the caller.
Bytes frame(std::uint8_t cmd, std::initializer_list<std::uint8_t> payload) {
  Bytes p(payload);
  Bytes out;
  kiss_encode(cmd, p, out);
  return out;
}
// Most significant byte first: 868000000 Hz is 0x33BCA100 and goes out as 33 BC A1 00, before any
// KISS escaping.
Bytes be32(std::uint8_t cmd, std::uint32_t v) {
  return frame(cmd, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
Bytes be16(std::uint8_t cmd, std::uint16_t v) {
  return frame(cmd, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
}  // namespace

Bytes rnode_data_frame(ByteSpan packet) {
  Bytes out;
  kiss_encode(kRnodeCmdData, packet, out);
  return out;
}
Bytes rnode_frequency_command(std::uint32_t hz) { return be32(kRnodeCmdFrequency, hz); }
Bytes rnode_bandwidth_command(std::uint32_t hz) { return be32(kRnodeCmdBandwidth, hz); }
Bytes rnode_tx_power_command(std::uint8_t dbm) { return frame(kRnodeCmdTxPower, {dbm}); }
Bytes rnode_spreading_factor_command(std::uint8_t sf) { return frame(kRnodeCmdSpreadingFactor, {sf}); }
Bytes rnode_coding_rate_command(std::uint8_t cr) { return frame(kRnodeCmdCodingRate, {cr}); }
Bytes rnode_radio_state_command(std::uint8_t state) { return frame(kRnodeCmdRadioState, {state}); }
Bytes rnode_short_airtime_limit_command(std::uint16_t v) { return be16(kRnodeCmdShortAirtimeLimit, v); }
Bytes rnode_long_airtime_limit_command(std::uint16_t v) { return be16(kRnodeCmdLongAirtimeLimit, v); }
Bytes rnode_goodbye_command() { return frame(kRnodeCmdGoodbye, {0xFF}); }
Bytes rnode_detect_sequence() {
  // Returned as written, not through frame(), which would escape the C0 bytes inside.
  return Bytes{0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0};
}

std::string message(RadioConfigError e) {
  switch (e) {
    case RadioConfigError::FrequencyOutOfRange: return "frequency out of range (137 MHz - 3 GHz)";
    case RadioConfigError::InvalidBandwidth: return "invalid bandwidth";
    case RadioConfigError::TxPowerOutOfRange:
      return "TX power out of range (0-" + std::to_string(kRnodeMaxTxPower) + " dBm)";
    case RadioConfigError::SpreadingFactorOutOfRange: return "spreading factor out of range (5-12)";
    case RadioConfigError::CodingRateOutOfRange: return "coding rate out of range (5-8)";
  }
  return "invalid bandwidth";
}

std::string_view kind_code(RadioConfigError e) {
  switch (e) {
    case RadioConfigError::FrequencyOutOfRange: return "frequency_out_of_range";
    case RadioConfigError::InvalidBandwidth: return "invalid_bandwidth";
    case RadioConfigError::TxPowerOutOfRange: return "tx_power_out_of_range";
    case RadioConfigError::SpreadingFactorOutOfRange: return "spreading_factor_out_of_range";
    case RadioConfigError::CodingRateOutOfRange: return "coding_rate_out_of_range";
  }
  return "invalid_bandwidth";
}

// The checks run in parameter order and the first failure is returned, so a configuration with
// several bad values reports just one. All range limits are inclusive.
Result<void, RadioConfigError> validate_radio_config(std::uint32_t frequency_hz, std::uint32_t bandwidth_hz,
                                                     std::uint8_t tx_power, std::uint8_t sf, std::uint8_t cr) {
  static constexpr std::uint32_t kBandwidths[] = {7800,  10400, 15600,  20800,  31250,
                                                  41700, 62500, 125000, 250000, 500000};
  if (frequency_hz < 137'000'000u || frequency_hz > 3'000'000'000u)
    return unexpected(RadioConfigError::FrequencyOutOfRange);
  // Only an exact table entry passes: 125000 is accepted, 125001 is not.
  if (std::find(std::begin(kBandwidths), std::end(kBandwidths), bandwidth_hz) == std::end(kBandwidths))
    return unexpected(RadioConfigError::InvalidBandwidth);
  if (tx_power > kRnodeMaxTxPower) return unexpected(RadioConfigError::TxPowerOutOfRange);
  if (sf < 5 || sf > 12) return unexpected(RadioConfigError::SpreadingFactorOutOfRange);
  if (cr < 5 || cr > 8) return unexpected(RadioConfigError::CodingRateOutOfRange);
  return {};
}

std::uint64_t lora_airtime_ms(std::uint32_t payload_len, std::uint32_t bandwidth_hz, std::uint8_t sf,
                              std::uint8_t cr) {
  if (bandwidth_hz == 0) return 0;
  // SF beyond 63 would overflow the shift; no radio has one.
  if (sf > 40) sf = 40;
  const std::int64_t de = sf > 10 ? 1 : 0;
  // Signed on purpose: an empty payload at SF 12 gives 0 - 48 + 44 = -4, which must not wrap to a
  // huge count.
  const std::int64_t numerator = 8 * static_cast<std::int64_t>(payload_len) - 4 * sf + 44;
  const std::int64_t sf_eff = static_cast<std::int64_t>(sf) - 2 * de;
  const std::int64_t denominator = 4 * sf_eff;
  std::uint64_t symbols = 8;
  // A numerator of zero or less leaves the 8 fixed symbols. The sf_eff test also keeps SF 0 from
  // dividing by zero.
  if (numerator > 0 && sf_eff > 0) {
    const std::int64_t ceil_div = (numerator + denominator - 1) / denominator;
    // Rounds up to whole coding blocks of cr symbols each. With 20 bytes at SF 7, CR 5: numerator
    // 176, denominator 28, 7 blocks, 8 + 35 = 43 symbols.
    symbols = 8 + static_cast<std::uint64_t>(ceil_div) * std::max<std::uint64_t>(cr, 5);
  }
  const std::uint64_t symbol_us = (1'000'000ull << sf) / bandwidth_hz;
  // The preamble takes 8 + 4.25 symbols, hence 49/4. Continuing at 125 kHz: a symbol lasts 1024
  // us, so 44032 + 12544 = 56576 us, rounded up to 57 ms.
  const std::uint64_t total_us = symbol_us * symbols + (symbol_us * 49) / 4;
  return (total_us + 999) / 1000;
}

std::array<std::uint8_t, 17> serial_radio_config_frame(const SerialRadioConfig& c) {
  std::array<std::uint8_t, 17> f{};
  f[0] = 0xA4;
  f[1] = 0xA4;
  // Shifts of 24, 16, 8 and 0 put the high byte first in both fields.
  for (int i = 0; i < 4; ++i) {
    f[2 + i] = static_cast<std::uint8_t>(c.frequency >> (24 - 8 * i));
    f[6 + i] = static_cast<std::uint8_t>(c.bandwidth >> (24 - 8 * i));
  }
  f[10] = c.spreading_factor;
  f[11] = c.coding_rate;
  // The cast keeps the two's complement bits, so -1 dBm becomes 0xFF.
  f[12] = static_cast<std::uint8_t>(c.tx_power);
  f[13] = static_cast<std::uint8_t>(c.setting >> 8);
  f[14] = static_cast<std::uint8_t>(c.setting);
  f[15] = c.csma_enabled ? 1 : 0;
  f[16] = c.extra;
  return f;
}

}  // namespace orvim::reticulum
