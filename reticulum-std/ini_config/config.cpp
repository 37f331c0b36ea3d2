#include "reticulum-std/ini_config/config.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "base/file.hpp"
#include "base/log.hpp"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace orvim::reticulum::std_ {

std::string_view kind_code(ConfigErrorKind k) { return k == ConfigErrorKind::Read ? "read" : "parse"; }

namespace {

constexpr std::string_view kIniTarget = "reticulum_std::ini_config";

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits, optional '+', and '-' only for signed types.
template <class T>
std::optional<T> ini_int(std::string_view v) {
  if (v.empty()) return std::nullopt;
  bool neg = false;
  if (v[0] == '+') {
    v.remove_prefix(1);
  } else if (v[0] == '-' && std::is_signed_v<T>) {
    neg = true;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t sv = 0;
  std::uint64_t uv = 0;
  if (neg) {
    std::string s = "-" + std::string(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sv);
    if (ec != std::errc() || sv < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    return static_cast<T>(sv);
  }
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), uv);
  if (ec != std::errc() || uv > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(uv);
}

std::optional<double> ini_float(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::string_view body = v[0] == '+' ? v.substr(1) : v;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return d;
}

const char* kIniTypes[] = {"TCPClientInterface", "TCPServerInterface", "UDPInterface",
                           "AutoInterface",      "RNodeInterface",     "SerialInterface"};

void set_iface_key(InterfaceConfig& c, std::string_view k, std::string_view v) {
  auto str = [&](std::optional<std::string>& f) { f = std::string(v); };
  if (k == "type") c.type = std::string(v);
  else if (k == "enabled") c.enabled = parse_ini_bool(v);
  else if (k == "outgoing") c.outgoing = parse_ini_bool(v);
  else if (k == "bitrate") { if (auto x = ini_int<std::uint64_t>(v)) c.bitrate = *x; }
  else if (k == "listen_ip") str(c.listen_ip);
  else if (k == "listen_port") c.listen_port = ini_int<std::uint16_t>(v);
  else if (k == "target_host") str(c.target_host);
  else if (k == "target_port") c.target_port = ini_int<std::uint16_t>(v);
  else if (k == "forward_ip") str(c.forward_ip);
  else if (k == "forward_port") c.forward_port = ini_int<std::uint16_t>(v);
  else if (k == "port") str(c.port);
  else if (k == "speed" || k == "baudrate") c.speed = ini_int<std::uint32_t>(v);
  else if (k == "databits") c.databits = ini_int<std::uint8_t>(v);
  else if (k == "parity") str(c.parity);
  else if (k == "stopbits") c.stopbits = ini_int<std::uint8_t>(v);
  else if (k == "buffer_size") c.buffer_size = ini_int<std::uint64_t>(v);
  else if (k == "reconnect_interval") c.reconnect_interval_secs = ini_int<std::uint64_t>(v);
  else if (k == "max_reconnect_tries") c.max_reconnect_tries = ini_int<std::uint64_t>(v);
  else if (k == "group_id") str(c.group_id);
  else if (k == "discovery_scope") str(c.discovery_scope);
  else if (k == "discovery_port") c.discovery_port = ini_int<std::uint16_t>(v);
  else if (k == "data_port") c.data_port = ini_int<std::uint16_t>(v);
  else if (k == "devices") str(c.devices);
  else if (k == "ignored_devices") str(c.ignored_devices);
  else if (k == "multicast_loopback") c.multicast_loopback = parse_ini_bool(v);
  else if (k == "networkname" || k == "network_name") str(c.networkname);
  else if (k == "passphrase") str(c.passphrase);
  else if (k == "ifac_size") {
    auto x = ini_int<std::uint64_t>(v);
    c.ifac_size = x ? std::optional<std::uint64_t>(*x / 8) : std::nullopt;
  }
  else if (k == "frequency") c.frequency = ini_int<std::uint64_t>(v);
  else if (k == "bandwidth") c.bandwidth = ini_int<std::uint32_t>(v);
  else if (k == "spreading_factor" || k == "spreadingfactor") c.spreading_factor = ini_int<std::uint8_t>(v);
  else if (k == "coding_rate" || k == "codingrate") c.coding_rate = ini_int<std::uint8_t>(v);
  else if (k == "tx_power" || k == "txpower") c.tx_power = ini_int<std::int8_t>(v);
  else if (k == "flow_control") c.flow_control = parse_ini_bool(v);
  else if (k == "airtime_limit_short") c.airtime_limit_short = ini_float(v);
  else if (k == "airtime_limit_long") c.airtime_limit_long = ini_float(v);
  else if (k == "csma_enabled") c.csma_enabled = parse_ini_bool(v);
}

void set_node_key(ReticulumConfig& r, std::string_view k, std::string_view v) {
  if (k == "enable_transport") r.enable_transport = parse_ini_bool(v);
  else if (k == "share_instance") r.shared_instance = parse_ini_bool(v);
  else if (k == "instance_name") r.instance_name = std::string(v);
  else if (k == "shared_instance_type") {
    std::string t(v);
    for (char& ch : t)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (t == "tcp" || t == "unix") r.shared_instance_type = t;
  }
  else if (k == "shared_instance_socket") r.shared_instance_socket = std::string(v);
  else if (k == "respond_to_probes") r.respond_to_probes = parse_ini_bool(v);
  else if (k == "remote_management_enabled") r.remote_management_enabled = parse_ini_bool(v);
  else if (k == "flush_interval") { if (auto x = ini_int<std::uint64_t>(v)) r.flush_interval_secs = *x; }
}

// ---- TOML ----

std::string toml_type_text(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string \"" + std::string(*n.as_string()) + "\"";
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      std::ostringstream o;
      o << "floating point `" << n.as_floating_point()->get() << "`";
      return o.str();
    }
    case toml::node_type::boolean: return std::string("boolean `") + (n.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "a date-time";
  }
}

struct TomlReader {
  std::string err;

  bool fail(const toml::node& n, std::string_view path, std::string msg) {
    err = msg + " for key `" + std::string(path) + "`" + " at line " + std::to_string(n.source().begin.line) +
          " column " + std::to_string(n.source().begin.column);
    return false;
  }
  bool read(const toml::node& n, std::string_view path, bool& out) {
    if (!n.is_boolean()) return fail(n, path, "invalid type: " + toml_type_text(n) + ", expected a boolean");
    out = n.as_boolean()->get();
    return true;
  }
  bool read(const toml::node& n, std::string_view path, std::string& out) {
    if (!n.is_string()) return fail(n, path, "invalid type: " + toml_type_text(n) + ", expected a string");
    out = n.as_string()->get();
    return true;
  }
  bool read(const toml::node& n, std::string_view path, double& out) {
    if (n.is_floating_point()) out = n.as_floating_point()->get();
    else if (n.is_integer()) out = static_cast<double>(n.as_integer()->get());
    else return fail(n, path, "invalid type: " + toml_type_text(n) + ", expected f64");
    return true;
  }
  template <class T>
    requires std::is_integral_v<T>
  bool read(const toml::node& n, std::string_view path, T& out) {
    const char* name = std::is_same_v<T, std::uint8_t> ? "u8" : std::is_same_v<T, std::uint16_t> ? "u16"
                       : std::is_same_v<T, std::uint32_t> ? "u32" : std::is_same_v<T, std::int8_t> ? "i8" : "u64";
    if (!n.is_integer()) return fail(n, path, "invalid type: " + toml_type_text(n) + ", expected " + name);
    std::int64_t v = n.as_integer()->get();
    bool ok = std::is_signed_v<T> ? (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max())
                                  : (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max());
    if (!ok) return fail(n, path, "invalid value: integer `" + std::to_string(v) + "`, expected " + name);
    out = static_cast<T>(v);
    return true;
  }
  template <class T>
  bool read(const toml::node& n, std::string_view path, std::optional<T>& out) {
    T v{};
    if (!read(n, path, v)) return false;
    out = std::move(v);
    return true;
  }
  bool read(const toml::node& n, std::string_view path, std::optional<std::filesystem::path>& out) {
    std::string s;
    if (!read(n, path, s)) return false;
    out = s;
    return true;
  }

  bool iface(const toml::table& t, const std::string& name, InterfaceConfig& c) {
    bool have_type = false;
    for (const auto& [key, node] : t) {
      std::string k(key.str());
      std::string path = "interfaces." + name + "." + k;
      bool ok = true;
#define F(field) else if (k == #field) ok = read(node, path, c.field);
      if (k == "type") { ok = read(node, path, c.type); have_type = true; }
      F(enabled) F(outgoing) F(bitrate) F(listen_ip) F(listen_port) F(target_host) F(target_port) F(forward_ip)
      F(forward_port) F(port) F(speed) F(databits) F(parity) F(stopbits) F(buffer_size) F(reconnect_interval_secs)
      F(max_reconnect_tries) F(group_id) F(discovery_scope) F(discovery_port) F(data_port) F(devices)
      F(ignored_devices) F(multicast_loopback) F(networkname) F(passphrase) F(ifac_size) F(frequency) F(bandwidth)
      F(spreading_factor) F(coding_rate) F(tx_power) F(flow_control) F(airtime_limit_short) F(airtime_limit_long)
      F(csma_enabled)
#undef F
      if (!ok) return false;
    }
    if (!have_type) return fail(t, "interfaces." + name, "missing field `type`");
    return true;
  }

  bool node(const toml::table& t, ReticulumConfig& r) {
    for (const auto& [key, node] : t) {
      std::string k(key.str());
      std::string path = "reticulum." + k;
      bool ok = true;
#define F(field) else if (k == #field) ok = read(node, path, r.field);
      if (false) {}
      F(enable_transport) F(use_implicit_proof) F(shared_instance) F(instance_name) F(shared_instance_type)
      F(shared_instance_socket) F(respond_to_probes) F(remote_management_enabled) F(storage_path)
      F(flush_interval_secs) F(control_channel_capacity) F(data_channel_capacity)
#undef F
      if (!ok) return false;
    }
    return true;
  }
};

// The TOML library (3.3) reaches __builtin_unreachable() when its
// non-ASCII whitespace test meets code points of a few ranges (for example
// U+00C4 or U+FEC4): undefined behaviour on hostile text. Which positions
// reach that test depends on the library's own error recovery, so such code
// points are refused anywhere in a TOML text before the library sees it;
// inside strings they can be written as \u escapes.
bool risky_for_toml(std::uint32_t c) {
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return (c >= 0xA0 && c <= 0x499) || (c >= 0x2CDE && c <= 0x30D7) || (c >= 0xFB06 && c <= 0xFEFF);
}

std::optional<std::string> toml_precheck(std::string_view t) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '\n') ++line;
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len > 1 && i + len <= t.size()) {
      std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
      if (risky_for_toml(cp)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", cp);
        return std::string("unsupported character ") + buf + " at line " + std::to_string(line);
      }
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

bool parse_ini_bool(std::string_view v) {
  return v == "1" || v == "on" || v == "On" || v == "yes" || v == "Yes" || v == "true" || v == "True";
}

Config parse_ini_config(std::string_view text) {
  Config cfg;
  std::string section;
  std::optional<std::pair<std::string, InterfaceConfig>> open;
  std::map<std::string, InterfaceConfig> all;
  auto close = [&] {
    if (open) all[open->first] = std::move(open->second);
    open.reset();
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      close();
      InterfaceConfig fresh;
      fresh.type.clear();
      open.emplace(std::string(trim(line.substr(2, line.size() - 4))), std::move(fresh));
      all.erase(open->first);  // a repeated name replaces the earlier entry whole
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      close();
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (open) set_iface_key(open->second, k, v);
    else if (section == "reticulum") set_node_key(cfg.reticulum, k, v);
  }
  close();
  if (cfg.reticulum.shared_instance_type == "tcp") cfg.reticulum.shared_instance_socket.reset();
  for (auto& [name, ic] : all) {
    bool known = false;
    for (const char* t : kIniTypes) known = known || ic.type == t;
    if (known) {
      cfg.interfaces.emplace(name, std::move(ic));
    } else {
      ORVIM_LOG(Info, kIniTarget, "Skipping unsupported interface type '" + ic.type + "' for '" + name + "'",
                log::field("type", ic.type), log::field("name", name));
    }
  }
  return cfg;
}

Result<Config, std::string> parse_toml_config(std::string_view text) {
  if (auto bad = toml_precheck(text)) return unexpected(*bad);
  toml::parse_result pr = toml::parse(text);
  if (!pr) {
    const auto& e = pr.error();
    return unexpected(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
                      " column " + std::to_string(e.source().begin.column));
  }
  const toml::table& root = pr.table();
  Config cfg;
  TomlReader r;
  if (const toml::node* n = root.get("reticulum")) {
    if (!n->is_table()) return unexpected("invalid type: " + toml_type_text(*n) + ", expected struct ReticulumConfig");
    if (!r.node(*n->as_table(), cfg.reticulum)) return unexpected(r.err);
  }
  if (const toml::node* n = root.get("interfaces")) {
    if (!n->is_table()) return unexpected("invalid type: " + toml_type_text(*n) + ", expected a map");
    for (const auto& [key, node] : *n->as_table()) {
      std::string name(key.str());
      if (!node.is_table())
        return unexpected("invalid type: " + toml_type_text(node) + ", expected struct InterfaceConfig for key `interfaces." +
                          name + "`");
      InterfaceConfig ic;
      if (!r.iface(*node.as_table(), name, ic)) return unexpected(r.err);
      cfg.interfaces.emplace(name, std::move(ic));
    }
  }
  return cfg;
}

Result<Config, ConfigError> load_config_file(const std::filesystem::path& path) {
  auto data = read_file(path, 16 * 1024 * 1024);
  if (!data) return unexpected(ConfigError{ConfigErrorKind::Read, "Failed to read config: " + data.error().message});
  std::string text(data->begin(), data->end());
  std::string fname = path.filename().string();
  std::size_t dot = fname.rfind('.');
  bool toml_ext = dot != std::string::npos && dot != 0 && fname.substr(dot + 1) == "toml";
  if (toml_ext) {
    auto c = parse_toml_config(text);
    if (!c) return unexpected(ConfigError{ConfigErrorKind::Parse, "Failed to parse TOML config: " + c.error()});
    return *c;
  }
  if (text.find("[[") != std::string::npos) return parse_ini_config(text);
  if (auto c = parse_toml_config(text)) return *c;
  return parse_ini_config(text);
}

std::filesystem::path find_config_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path h = home ? home : ".";
  std::error_code ec;
  if (std::filesystem::is_regular_file("/etc/reticulum/config", ec)) return "/etc/reticulum";
  if (std::filesystem::is_regular_file(h / ".config/reticulum/config", ec)) return h / ".config/reticulum";
  return h / ".reticulum";
}

}  // namespace orvim::reticulum::std_
