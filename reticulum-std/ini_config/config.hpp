// The node configuration: node-wide settings and one record per interface,
// read from a TOML file or from the INI form of the same settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvim::reticulum::std_ {

struct InterfaceConfig {
  std::string type;
  bool enabled = true;
  bool outgoing = true;
  std::uint64_t bitrate = 62500;
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::string> port;
  std::optional<std::uint32_t> speed;
  std::optional<std::uint8_t> databits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stopbits;
  std::optional<std::uint64_t> buffer_size;
  std::optional<std::uint64_t> reconnect_interval_secs;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<bool> multicast_loopback;
  std::optional<std::string> networkname;
  std::optional<std::string> passphrase;
  std::optional<std::uint64_t> ifac_size;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<bool> flow_control;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  std::optional<bool> csma_enabled;
  // TCPServerInterface: connections held at once (default 256; a newcomer
  // beyond it displaces the connection quiet longest) and the seconds a
  // connection has to complete a frame (default 30; 0 switches the deadline
  // off); the connections one source address (an IPv6 /64) may hold
  // (default max_connections / 16, at least 4) and the slots kept for
  // addresses that hold none yet (default max_connections / 8). INI:
  // max_connections, idle_timeout, max_connections_per_address,
  // new_address_reserve.
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> idle_timeout_secs;
  std::optional<std::uint64_t> max_connections_per_address;
  std::optional<std::uint64_t> new_address_reserve;
  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

struct ReticulumConfig {
  bool enable_transport = true;
  bool use_implicit_proof = true;
  bool shared_instance = false;
  std::string instance_name = "default";
  std::optional<std::string> shared_instance_type;
  std::optional<std::string> shared_instance_socket;
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  std::optional<std::filesystem::path> storage_path;
  std::uint64_t flush_interval_secs = 3600;
  std::uint64_t control_channel_capacity = 256;
  std::uint64_t data_channel_capacity = 128;
  // Local clients the shared instance holds at once; more are refused. Set
  // by its key only (a positional record stops at the field before it).
  std::uint64_t shared_instance_max_connections = 64;
  friend bool operator==(const ReticulumConfig&, const ReticulumConfig&) = default;
};

struct Config {
  ReticulumConfig reticulum;
  // Interface name -> record (sorted by name).
  std::map<std::string, InterfaceConfig> interfaces;
  friend bool operator==(const Config&, const Config&) = default;
};

enum class ConfigErrorKind : std::uint8_t { Read, Parse };
std::string_view kind_code(ConfigErrorKind k);
using ConfigError = ErrorValue<ConfigErrorKind>;

// `s` without the Unicode white space at both ends (ASCII space, tab, line
// breaks, no-break and other Unicode spaces).
std::string_view trim_unicode_space(std::string_view s);
// INI words for true: 1 on On yes Yes true True; everything else is false.
bool parse_ini_bool(std::string_view v);
// Reads INI text; never fails (lines it does not understand are ignored).
Config parse_ini_config(std::string_view text);
// Reads the TOML form (a leading byte-order mark is skipped). The error is
// the multi-line text of toml::format_error: position, quoted source line,
// carets under the offending span, then the message.
Result<Config, std::string> parse_toml_config(std::string_view text);
// Reads the file and picks the form: "toml" extension -> TOML only
// ("Failed to parse TOML config: {}"); text holding "[[" -> INI; else TOML,
// then INI. A read failure, or a file that is not UTF-8, gives
// "Failed to read config: {}".
Result<Config, ConfigError> load_config_file(const std::filesystem::path& path);
// /etc/reticulum, then ~/.config/reticulum, when they hold a regular file
// "config"; else ~/.reticulum ("." for an unset HOME).
std::filesystem::path find_config_dir();

}  // namespace orvim::reticulum::std_
