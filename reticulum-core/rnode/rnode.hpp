// RNode command frames, radio-parameter checks, LoRa airtime, and the 17-byte
// serial radio-configuration frame.
//
// RNode frames are KISS frames (packet/framing.hpp); multi-byte values are
// big-endian:
//   0x00 data | 0x01 frequency (4) | 0x02 bandwidth (4) | 0x03 tx_power (1)
//   0x04 spreading factor (1) | 0x05 coding rate (1) | 0x06 radio_state (1)
//   0x0A goodbye (0xFF) | 0x0B short-term airtime limit (2) | 0x0C long-term (2)
//
// Serial radio-configuration frame (not KISS-framed):
//   0-1 A4 A4 | 2-5 frequency | 6-9 bandwidth | 10 SF | 11 CR | 12 tx power (signed)
//   13-14 16-bit setting | 15 CSMA flag | 16 extra byte
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::reticulum {

inline constexpr std::uint8_t kRnodeCmdData = 0x00;
inline constexpr std::uint8_t kRnodeCmdFrequency = 0x01;
inline constexpr std::uint8_t kRnodeCmdBandwidth = 0x02;
inline constexpr std::uint8_t kRnodeCmdTxPower = 0x03;
inline constexpr std::uint8_t kRnodeCmdSpreadingFactor = 0x04;
inline constexpr std::uint8_t kRnodeCmdCodingRate = 0x05;
inline constexpr std::uint8_t kRnodeCmdRadioState = 0x06;
inline constexpr std::uint8_t kRnodeCmdGoodbye = 0x0A;
inline constexpr std::uint8_t kRnodeCmdShortAirtimeLimit = 0x0B;
inline constexpr std::uint8_t kRnodeCmdLongAirtimeLimit = 0x0C;
inline constexpr std::uint8_t kRnodeMaxTxPower = 37;

Bytes rnode_data_frame(ByteSpan packet);
Bytes rnode_frequency_command(std::uint32_t hz);
Bytes rnode_bandwidth_command(std::uint32_t hz);
Bytes rnode_tx_power_command(std::uint8_t dbm);
Bytes rnode_spreading_factor_command(std::uint8_t sf);
Bytes rnode_coding_rate_command(std::uint8_t cr);
Bytes rnode_radio_state_command(std::uint8_t state);
Bytes rnode_short_airtime_limit_command(std::uint16_t value);
Bytes rnode_long_airtime_limit_command(std::uint16_t value);
Bytes rnode_goodbye_command();
// C0 08 73 C0 50 00 C0 48 00 C0 49 00 C0
Bytes rnode_detect_sequence();

struct RnodeRadioConfig {
  std::optional<std::uint16_t> short_airtime_limit;
  std::optional<std::uint16_t> long_airtime_limit;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
};

enum class RadioConfigError : std::uint8_t {
  FrequencyOutOfRange,
  InvalidBandwidth,
  TxPowerOutOfRange,
  SpreadingFactorOutOfRange,
  CodingRateOutOfRange,
};
std::string message(RadioConfigError e);
std::string_view kind_code(RadioConfigError e);

Result<void, RadioConfigError> validate_radio_config(std::uint32_t frequency_hz, std::uint32_t bandwidth_hz,
                                                     std::uint8_t tx_power, std::uint8_t spreading_factor,
                                                     std::uint8_t coding_rate);

// LoRa time on air in whole milliseconds (explicit header, CRC on, 8 preamble
// symbols). A bandwidth of 0 gives 0 rather than dividing by zero.
std::uint64_t lora_airtime_ms(std::uint32_t payload_len, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate);

struct SerialRadioConfig {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 125000;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::int8_t tx_power = 17;
  std::uint16_t setting = 24;
  bool csma_enabled = true;
  std::uint8_t extra = 0;
};
std::array<std::uint8_t, 17> serial_radio_config_frame(const SerialRadioConfig& c);

}  // namespace orvim::reticulum
