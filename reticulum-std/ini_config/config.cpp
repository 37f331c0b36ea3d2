/*
 * Turns configuration text into a Config, by one of two paths. The INI path walks the text line by
 * line, gathers interfaces in a map and at the end keeps those of a supported type; values it
 * cannot use are dropped. The TOML path parses the whole document first, then copies its values
 * into the same records by key or by position through a reader that holds the error text, and
 * stops at the first value it must refuse. The file loader checks the encoding and chooses between
 * the two by file name and content. Key tables and the switches that store the fields are tied
 * together by index, so they have to change together.
 */
#include "reticulum-std/ini_config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "reticulum-std/ini_config/toml_reader.hpp"


namespace orvim::reticulum::std_ {

// Anything that is not Read comes out as "parse", so a third error kind would need its own branch
// here.
std::string_view kind_code(ConfigErrorKind k) { return k == ConfigErrorKind::Read ? "read" : "parse"; }

namespace {

// Log target for both forms: the interfaces the INI path skips and the TOML keys whose values are
// ignored.
constexpr std::string_view kIniTarget = "reticulum_std::ini_config";

// UTF-8 forms of the Unicode white space characters beyond ASCII: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The range from '\t' to '\r' also takes in line feed, vertical tab and form feed. Carriage return
// belongs to it, which is how the '\r' of a CRLF line disappears when the line is trimmed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space character at the front (or the back) of `s`, 0
// when there is none. A multi-byte match is a whole character: its first
// byte is a lead byte, never the tail of another character.
std::size_t space_len(std::string_view s, bool back) {
  // front() and back() are undefined on an empty view, and the zero is also what ends the trimming
  // loops once a string of nothing but spaces is used up.
  if (s.empty()) return 0;
  if (ascii_space(back ? s.back() : s.front())) return 1;
  for (std::string_view w : kWideSpaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

// Decimal digits, optional '+', and '-' only for signed types.
template <class T>
std::optional<T> ini_int(std::string_view v) {
  // Gives nullopt for anything but a complete number within the range of T, so the caller decides
  // whether a bad value clears the field or leaves it alone. For an unsigned T a '-' is not taken
  // off here and fails the digit check below.
  if (v.empty()) return std::nullopt;
  bool neg = false;
  if (v[0] == '+') {
    v.remove_prefix(1);
  } else if (v[0] == '-' && std::is_signed_v<T>) {
    neg = true;
    v.remove_prefix(1);
  }
  // A lone sign has no digits left at this point.
  if (v.empty()) return std::nullopt;
  // Checking every character first means from_chars will consume the whole text, so the end
  // pointer it returns needs no test. It also refuses a second sign, as in "+-5".
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t sv = 0;
  std::uint64_t uv = 0;
  if (neg) {
    // The sign is put back before the conversion, because the most negative 64-bit value has no
    // positive counterpart to negate. For an 8-bit signed T, "-128" is accepted and "-129" is
    // below the minimum.
    std::string s = "-" + std::string(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sv);
    if (ec != std::errc() || sv < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    return static_cast<T>(sv);
  }
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), uv);
  // from_chars reports a number beyond 64 bits through ec; the second test narrows to T, so
  // "65535" passes for a 16-bit unsigned field and "65536" does not.
  if (ec != std::errc() || uv > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(uv);
}

std::optional<double> ini_float(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // std::from_chars does not accept a leading '+', so it is cut off first.
  std::string_view body = v[0] == '+' ? v.substr(1) : v;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // The end pointer must reach the end of the text, otherwise "1.5x" would be read as 1.5.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return d;
}

// Interface types the INI path keeps; parse_ini_config drops records of any other type after
// reading them. The TOML path does not consult this list.
const char* kIniTypes[] = {"TCPClientInterface", "TCPServerInterface", "UDPInterface",
                           "AutoInterface",      "RNodeInterface",     "SerialInterface"};

// Stores one INI pair; an unknown key falls through the chain without effect. For the optional
// number fields an unusable value clears the field, even one set by an earlier line: listen_port =
// 70000 leaves no port. bitrate is not optional and keeps what it had. Some INI names differ from
// the TOML keys, such as reconnect_interval for reconnect_interval_secs, so a new field needs an
// entry here as well as in kIfaceKeys.
void set_iface_key(InterfaceConfig& c, std::string_view k, std::string_view v) {
  // A key with nothing after the '=' still sets the field, to an empty string, which is not the
  // same as leaving it unset.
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
    // The INI number is divided by 8 before it is stored, so 128 becomes 16. The TOML path stores
    // its number unchanged, and the same setting is therefore written differently in the two
    // forms.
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
  else if (k == "max_connections") c.max_connections = ini_int<std::uint64_t>(v);
  else if (k == "idle_timeout") c.idle_timeout_secs = ini_int<std::uint64_t>(v);
  else if (k == "max_connections_per_address") c.max_connections_per_address = ini_int<std::uint64_t>(v);
  else if (k == "new_address_reserve") c.new_address_reserve = ini_int<std::uint64_t>(v);
}

// Node-wide counterpart of set_iface_key. The INI key share_instance fills the field that TOML
// calls shared_instance, and the two number settings keep their previous value when the text is
// not a valid number.
void set_node_key(ReticulumConfig& r, std::string_view k, std::string_view v) {
  if (k == "enable_transport") r.enable_transport = parse_ini_bool(v);
  else if (k == "share_instance") r.shared_instance = parse_ini_bool(v);
  else if (k == "instance_name") r.instance_name = std::string(v);
  else if (k == "shared_instance_type") {
    std::string t(v);
    // Lowercased so that "TCP" and "Unix" match the two accepted words; any other word leaves the
    // field as it was.
    for (char& ch : t)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (t == "tcp" || t == "unix") r.shared_instance_type = t;
  }
  else if (k == "shared_instance_socket") r.shared_instance_socket = std::string(v);
  else if (k == "respond_to_probes") r.respond_to_probes = parse_ini_bool(v);
  else if (k == "remote_management_enabled") r.remote_management_enabled = parse_ini_bool(v);
  else if (k == "flush_interval") { if (auto x = ini_int<std::uint64_t>(v)) r.flush_interval_secs = *x; }
  else if (k == "shared_instance_max_connections") {
    if (auto x = ini_int<std::uint64_t>(v)) r.shared_instance_max_connections = *x;
  }
}

// ---- TOML ----
//
// The document is read into records the way a typed reader would: keys are
// compared byte for byte, unknown keys are skipped with their values, an
// array stands for a record read by position, and a value of the wrong type
// names what was found and what the field expects. Every failure points at
// the offending value in the text.

// The found-value part of an "invalid type" text: strings quoted with their
// control characters escaped.
using json::debug_quoted;

// Shortest text that reads back as the same double, always with a decimal
// point when finite ("5.0", not "5").
std::string float_text(double d) {
  // NaN and the infinities are answered first because their text has no decimal point and would
  // otherwise get ".0" appended.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation writes out every digit: the largest double has 309 before the point, and the
  // smallest ones have over 300 zeros after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Names the kind and, for scalars, the value. Arrays and tables are named by kind alone, and the
// kinds left for the default branch are date and time values, shown by their text.
std::string unexpected_text(const toml::Value& v) {
  switch (v.kind) {
    case toml::ValueKind::String: return "string " + debug_quoted(v.string);
    case toml::ValueKind::Integer: return "integer `" + std::to_string(v.integer) + "`";
    case toml::ValueKind::Float: return "floating point `" + float_text(v.floating) + "`";
    case toml::ValueKind::Boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case toml::ValueKind::Array: return "sequence";
    case toml::ValueKind::Table: return "map";
    default: return "datetime `" + v.string + "`";
  }
}

// Typed access to parsed values. Each read overload checks the kind, stores the value and returns
// true, or records an error and returns false with the target untouched. That last point is what
// lets a caller ignore a failure and still have the default in place. The error text is kept until
// the next failure replaces it, so it means something only right after a false result.
class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : text_(text) {}
  const std::string& error() const { return err_; }

  // Formats the message at once, against the source text and the span of the value. The result is
  // always false so that a caller can report and return in one statement.
  bool fail(const toml::Value& v, std::string_view message) {
    err_ = toml::format_error(text_, v.span, message);
    return false;
  }
  // A quoted "80" where a port belongs gives: invalid type: string "80", expected u16.
  bool wrong_type(const toml::Value& v, std::string_view expected) {
    return fail(v, "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
  }

  bool read(const toml::Value& v, bool& out) {
    if (v.kind != toml::ValueKind::Boolean) return wrong_type(v, "a boolean");
    out = v.boolean;
    return true;
  }
  bool read(const toml::Value& v, std::string& out, std::string_view expected = "a string") {
    if (v.kind != toml::ValueKind::String) return wrong_type(v, expected);
    out = v.string;
    return true;
  }
  // The one place where a value of another kind is accepted: a whole number such as 5 is stored as
  // 5.0.
  bool read(const toml::Value& v, double& out) {
    if (v.kind == toml::ValueKind::Float) out = v.floating;
    else if (v.kind == toml::ValueKind::Integer) out = static_cast<double>(v.integer);
    else return wrong_type(v, "f64");
    return true;
  }
  // `name` is the type as the error names it (u8, u16, u32, u64, usize, i8).
  template <class T>
    requires std::is_integral_v<T>
  bool read(const toml::Value& v, T& out, std::string_view name) {
    // A float is refused even when it is whole, so 5.0 does not fit an integer field.
    if (v.kind != toml::ValueKind::Integer) return wrong_type(v, name);
    const std::int64_t x = v.integer;
    // The sign is tested before the cast to unsigned; without that, -1 would wrap to the largest
    // 64-bit value and pass for a u64 field. With T a 16-bit unsigned type, 70000 fails and the
    // message ends with "expected u16".
    const bool fits = std::is_signed_v<T>
                          ? (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max())
                          : (x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<T>::max());
    if (!fits) return fail(v, "invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(name));
    out = static_cast<T>(x);
    return true;
  }
  // Wraps the plain overloads for optional fields. `name` is empty for booleans, strings and
  // doubles and holds the type name for integers, which is how the inner call picks its overload.
  template <class T, class... Name>
  bool read(const toml::Value& v, std::optional<T>& out, Name... name) {
    // Read into a temporary first, so a refused value does not leave the optional engaged with a
    // zero.
    T x{};
    if (!read(v, x, name...)) return false;
    out = std::move(x);
    return true;
  }
  // Being no template, this overload is preferred to the one above for paths. It reads a string
  // but says "path string" when the kind is wrong.
  bool read(const toml::Value& v, std::optional<std::filesystem::path>& out) {
    std::string s;
    if (!read(v, s, "path string")) return false;
    out = std::filesystem::path(s);
    return true;
  }

 private:
  // A view, not a copy: the text must outlive the reader, since errors quote lines from it.
  std::string_view text_;
  std::string err_;
};

// Field keys in declaration order; the position is also the index of a
// record written as an array.
constexpr std::string_view kIfaceKeys[] = {
    "type",          "enabled",          "outgoing",           "bitrate",
    "listen_ip",     "listen_port",      "target_host",        "target_port",
    "forward_ip",    "forward_port",     "port",               "speed",
    "databits",      "parity",           "stopbits",           "buffer_size",
    "reconnect_interval_secs", "max_reconnect_tries", "group_id", "discovery_scope",
    "discovery_port", "data_port",       "devices",            "ignored_devices",
    "multicast_loopback", "networkname", "passphrase",         "ifac_size",
    "frequency",     "bandwidth",        "spreading_factor",   "coding_rate",
    "tx_power",      "flow_control",     "airtime_limit_short", "airtime_limit_long",
    "csma_enabled",  "max_connections",  "idle_timeout_secs", "max_connections_per_address",
    "new_address_reserve"};
constexpr std::size_t kIfaceFields = std::size(kIfaceKeys);
// Guards the count only. When a key is added, its case in read_iface_field must be added too, and
// moving a key changes both its case number and its place in records written as arrays.
static_assert(kIfaceFields == 41);
// A record written as an array holds the first 37 fields; what follows them
// is ignored. The connection limits came later and are set by key only.
constexpr std::size_t kIfacePositional = 37;

// The same contract as kIfaceKeys: the index found here is the case number in read_node_field.
constexpr std::string_view kNodeKeys[] = {
    "enable_transport",   "use_implicit_proof",        "shared_instance", "instance_name",
    "shared_instance_type", "shared_instance_socket",  "respond_to_probes", "remote_management_enabled",
    "storage_path",       "flush_interval_secs",       "control_channel_capacity", "data_channel_capacity",
    "shared_instance_max_connections"};
constexpr std::size_t kNodeFields = std::size(kNodeKeys);
static_assert(kNodeFields == 13);
// A record written as an array holds the first twelve fields at most: the
// connection limit came later and is set by its key only, so an array
// written for the twelve fields reads the same whatever follows them.
constexpr std::size_t kNodePositional = 12;

// `why` is the complete formatted error, so the log entry also shows where in the file the refused
// value stands.
void ignore_extension_key(std::string_view key, const std::string& why) {
  ORVIM_LOG(Warn, kIniTarget, "Ignoring `" + std::string(key) + "`, the default applies: " + why,
            log::field("key", std::string(key)));
}

// Returns nullopt for an unknown key, which the callers skip. N is taken from the table, so the
// search follows its length.
template <std::size_t N>
std::optional<std::size_t> field_index(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// `i` is a position in kIfaceKeys, whether it came from a key or from an array index. The last
// field sits in the default branch, so a field added after it needs that branch turned into a
// numbered case.
bool read_iface_field(TomlReader& r, std::size_t i, const toml::Value& v, InterfaceConfig& c) {
  switch (i) {
    case 0: return r.read(v, c.type);
    case 1: return r.read(v, c.enabled);
    case 2: return r.read(v, c.outgoing);
    case 3: return r.read(v, c.bitrate, "u64");
    case 4: return r.read(v, c.listen_ip);
    case 5: return r.read(v, c.listen_port, "u16");
    case 6: return r.read(v, c.target_host);
    case 7: return r.read(v, c.target_port, "u16");
    case 8: return r.read(v, c.forward_ip);
    case 9: return r.read(v, c.forward_port, "u16");
    case 10: return r.read(v, c.port);
    case 11: return r.read(v, c.speed, "u32");
    case 12: return r.read(v, c.databits, "u8");
    case 13: return r.read(v, c.parity);
    case 14: return r.read(v, c.stopbits, "u8");
    case 15: return r.read(v, c.buffer_size, "usize");
    case 16: return r.read(v, c.reconnect_interval_secs, "u64");
    case 17: return r.read(v, c.max_reconnect_tries, "u64");
    case 18: return r.read(v, c.group_id);
    case 19: return r.read(v, c.discovery_scope);
    case 20: return r.read(v, c.discovery_port, "u16");
    case 21: return r.read(v, c.data_port, "u16");
    case 22: return r.read(v, c.devices);
    case 23: return r.read(v, c.ignored_devices);
    case 24: return r.read(v, c.multicast_loopback);
    case 25: return r.read(v, c.networkname);
    case 26: return r.read(v, c.passphrase);
    case 27: return r.read(v, c.ifac_size, "usize");
    case 28: return r.read(v, c.frequency, "u64");
    case 29: return r.read(v, c.bandwidth, "u32");
    case 30: return r.read(v, c.spreading_factor, "u8");
    case 31: return r.read(v, c.coding_rate, "u8");
    case 32: return r.read(v, c.tx_power, "i8");
    case 33: return r.read(v, c.flow_control);
    case 34: return r.read(v, c.airtime_limit_short);
    case 35: return r.read(v, c.airtime_limit_long);
    case 36: return r.read(v, c.csma_enabled);
    case 37: return r.read(v, c.max_connections, "usize");
    case 38: return r.read(v, c.idle_timeout_secs, "u64");
    case 39: return r.read(v, c.max_connections_per_address, "usize");
    default: return r.read(v, c.new_address_reserve, "usize");
  }
}

// Works like read_iface_field with positions from kNodeKeys; index 12, the connection limit, is
// the default branch.
bool read_node_field(TomlReader& r, std::size_t i, const toml::Value& v, ReticulumConfig& c) {
  switch (i) {
    case 0: return r.read(v, c.enable_transport);
    case 1: return r.read(v, c.use_implicit_proof);
    case 2: return r.read(v, c.shared_instance);
    case 3: return r.read(v, c.instance_name);
    case 4: return r.read(v, c.shared_instance_type);
    case 5: return r.read(v, c.shared_instance_socket);
    case 6: return r.read(v, c.respond_to_probes);
    case 7: return r.read(v, c.remote_management_enabled);
    case 8: return r.read(v, c.storage_path);
    case 9: return r.read(v, c.flush_interval_secs, "u64");
    case 10: return r.read(v, c.control_channel_capacity, "usize");
    case 11: return r.read(v, c.data_channel_capacity, "usize");
    default: return r.read(v, c.shared_instance_max_connections, "usize");
  }
}

// Fills `c` on top of the values it already holds, so fields the document does not mention keep
// their defaults. On false the record may be partly filled and the reason is in r.error().
bool read_iface(TomlReader& r, const toml::Value& v, InterfaceConfig& c) {
  if (v.kind == toml::ValueKind::Table) {
    bool have_type = false;
    for (const auto& e : v.table->entries) {
      auto i = field_index(kIfaceKeys, e.key);
      if (!i) continue;
      // Records that the key is present, not that its text is a known type. It is noted before the
      // read, but a type of the wrong kind still ends the function just below, since index 0 is
      // under the positional limit.
      have_type = have_type || *i == 0;
      if (read_iface_field(r, *i, e.value, c)) continue;
      if (*i < kIfacePositional) return false;
      // The connection limits are this system's own keys: a value they
      // cannot take must not refuse a file that is otherwise sound, so it
      // is reported and the default stays.
      ignore_extension_key(e.key, r.error());
    }
    // Checked after the loop because keys may come in any order; the error points at the record as
    // a whole.
    if (!have_type) return r.fail(v, "missing field `type`");
    return true;
  }
  if (v.kind == toml::ValueKind::Array) {
    // By position: `enabled`, `outgoing` and `bitrate` have defaults, every
    // other field must be present.
    for (std::size_t i = 0; i < kIfacePositional; ++i) {
      // Positions 1 to 3 may be absent. An array with only the type therefore passes over them and
      // fails at position 4 with "invalid length 4", while one with ten values fails at 10.
      if (i < v.array.size()) {
        if (!read_iface_field(r, i, v.array[i], c)) return false;
      } else if (i < kIfacePositional && (i < 1 || i > 3)) {
        return r.fail(v, "invalid length " + std::to_string(i) + ", expected struct InterfaceConfig with 37 elements");
      }
    }
    return true;
  }
  return r.wrong_type(v, "struct InterfaceConfig");
}

// Node settings have no required field, so an empty table or array is valid and leaves the
// defaults.
bool read_node(TomlReader& r, const toml::Value& v, ReticulumConfig& c) {
  if (v.kind == toml::ValueKind::Table) {
    for (const auto& e : v.table->entries) {
      auto i = field_index(kNodeKeys, e.key);
      // Unknown keys and successful reads both move on; what remains is a known key with a refused
      // value. The first twelve fields make the whole file fail, the connection limit is logged
      // and keeps its default.
      if (!i || read_node_field(r, *i, e.value, c)) continue;
      if (*i < kNodePositional) return false;
      ignore_extension_key(e.key, r.error());
    }
    return true;
  }
  if (v.kind == toml::ValueKind::Array) {
    // By position; missing fields keep their defaults, extra values are ignored.
    for (std::size_t i = 0; i < kNodePositional && i < v.array.size(); ++i)
      if (!read_node_field(r, i, v.array[i], c)) return false;
    return true;
  }
  return r.wrong_type(v, "struct ReticulumConfig");
}

}  // namespace

// The match is exact, so "TRUE" and "ON" count as false.
bool parse_ini_bool(std::string_view v) {
  return v == "1" || v == "on" || v == "On" || v == "yes" || v == "Yes" || v == "true" || v == "True";
}

// Three pieces of state drive the loop: the plain section name, the interface record being filled
// and the map of finished ones. While a record is open it receives every pair, whatever the
// section; otherwise pairs count only under [reticulum].
Config parse_ini_config(std::string_view text) {
  Config cfg;
  std::string section;
  std::optional<std::pair<std::string, InterfaceConfig>> open;
  std::map<std::string, InterfaceConfig> all;
  // Moves the open record into the map and does nothing when none is open. It has to run before
  // each new header and once after the loop, or the last interface in the text would be lost.
  auto close = [&] {
    if (open) all[open->first] = std::move(open->second);
    open.reset();
  };
  std::size_t pos = 0;
  // The position may equal the text size, which yields one last empty line after a final line
  // break. When no line break is left, the position is set one past the size and that ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    // A '#' starts a comment only as the first character of the trimmed line; later in the line it
    // is part of the value.
    if (line.empty() || line[0] == '#') continue;
    // Tested before the single bracket form, which "[[name]]" would match as well.
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      close();
      InterfaceConfig fresh;
      fresh.type.clear();
      open.emplace(std::string(trim(line.substr(2, line.size() - 4))), std::move(fresh));
      all.erase(open->first);  // a repeated name replaces the earlier entry whole
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // A plain header also ends the interface before it, so the pairs that follow go by the new
      // section.
      close();
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // Split at the first '=', so a value may contain more of them: "passphrase = a=b" stores
    // "a=b". A line without one is skipped.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (open) set_iface_key(open->second, k, v);
    else if (section == "reticulum") set_node_key(cfg.reticulum, k, v);
  }
  close();
  // Done after the whole text is read, so the order of the two keys makes no difference: with tcp
  // the socket setting is dropped.
  if (cfg.reticulum.shared_instance_type == "tcp") cfg.reticulum.shared_instance_socket.reset();
  // The type is judged only now because its line may stand anywhere in the record. A record
  // without a type has an empty one, matches nothing in the list and is logged and skipped.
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

// Top-level keys other than the two handled here are skipped. The first refused value ends the
// reading, and nothing of the partly filled Config is returned.
Result<Config, std::string> parse_toml_config(std::string_view text) {
  auto doc = toml::parse(text);
  // Syntax errors go through the same formatter as the reader's type errors, so both kinds look
  // alike to the user.
  if (!doc) return unexpected(toml::format_error(text, doc.error().span, doc.error().message));
  Config cfg;
  TomlReader r(text);
  for (const auto& e : doc->entries) {
    if (e.key == "reticulum") {
      if (!read_node(r, e.value, cfg.reticulum)) return unexpected(r.error());
    } else if (e.key == "interfaces") {
      if (e.value.kind != toml::ValueKind::Table) {
        // Called for the text it records; its false result is not needed, because the error is
        // returned on the next line.
        r.wrong_type(e.value, "a map");
        return unexpected(r.error());
      }
      for (const auto& entry : e.value.table->entries) {
        // A fresh record for each entry, so no setting carries over from one interface to the
        // next.
        InterfaceConfig ic;
        if (!read_iface(r, entry.value, ic)) return unexpected(r.error());
        cfg.interfaces.emplace(entry.key, std::move(ic));
      }
    }
  }
  return cfg;
}

Result<Config, ConfigError> load_config_file(const std::filesystem::path& path) {
  auto data = read_file(path, 16 * 1024 * 1024);
  if (!data) return unexpected(ConfigError{ConfigErrorKind::Read, "Failed to read config: " + data.error().message});
  std::string text(data->begin(), data->end());
  // Checked before the form is chosen, so both parsers receive valid UTF-8. The failure is of kind
  // Read, not Parse.
  if (!is_valid_utf8(text))
    return unexpected(ConfigError{ConfigErrorKind::Read, "Failed to read config: stream did not contain valid UTF-8"});
  std::string fname = path.filename().string();
  std::size_t dot = fname.rfind('.');
  // A leading dot does not begin an extension and the case must match: "node.toml" qualifies,
  // ".toml" and "node.TOML" do not.
  bool toml_ext = dot != std::string::npos && dot != 0 && fname.substr(dot + 1) == "toml";
  if (toml_ext) {
    auto c = parse_toml_config(text);
    // With the toml extension there is no second try as INI, so the position of the mistake
    // reaches the user. This is the only path that gives a Parse error.
    if (!c) return unexpected(ConfigError{ConfigErrorKind::Parse, "Failed to parse TOML config: " + c.error()});
    return *c;
  }
  // The marker counts wherever it appears, so nested arrays in a file without the toml extension
  // also lead to the INI reader.
  if (text.find("[[") != std::string::npos) return parse_ini_config(text);
  // The TOML error is discarded here, since the INI reader accepts any text and its result becomes
  // the answer.
  if (auto c = parse_toml_config(text)) return *c;
  return parse_ini_config(text);
}

// Each pass takes one character off an end, one to three bytes long, so runs of mixed ASCII and
// wide spaces go completely. The result points into the caller's text.
std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = space_len(s, true)) s.remove_suffix(n);
  return s;
}

std::filesystem::path find_config_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path h = home ? home : ".";
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as not found instead of
  // throwing. The last choice is returned without any check that it exists.
  if (std::filesystem::is_regular_file("/etc/reticulum/config", ec)) return "/etc/reticulum";
  if (std::filesystem::is_regular_file(h / ".config/reticulum/config", ec)) return h / ".config/reticulum";
  return h / ".reticulum";
}

}  // namespace orvim::reticulum::std_
