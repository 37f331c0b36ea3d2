// The TOML reader and the configuration reader on arbitrary bytes:
//   1. a document that parses is well-formed UTF-8;
//   2. written back in inline form (every key quoted, every string escaped)
//      it parses again to the same tree, so strings, numbers, date-times and
//      nesting survive a second reading unchanged;
//   3. a failure renders as the five-line error text;
//   4. the configuration reader fails only with such a text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/utf8.hpp"
#include "reticulum-std/ini_config/config.hpp"
#include "reticulum-std/ini_config/toml_reader.hpp"

namespace toml = orvim::reticulum::std_::toml;

namespace {

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
    // escaped as controls.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

void write_datetime(const toml::Value& v, std::string& out) {
  const toml::Datetime& d = v.datetime;
  // Only a local time lacks the date part and only a local date lacks the time part; the other
  // kinds reaching this function write both, joined by T.
  const bool date = v.kind != toml::ValueKind::LocalTime;
  const bool time = v.kind != toml::ValueKind::LocalDate;
  char buf[64];
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    out += buf;
  }
  if (time) {
    // The fraction is padded to nine digits so its place value holds: 5 nanoseconds gives
    // .000000005, not .5.
    std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d.%09u", date ? "T" : "", d.hour, d.minute, d.second,
                  static_cast<unsigned>(d.nanosecond));
    out += buf;
  }
  if (v.kind == toml::ValueKind::OffsetDateTime) {
    // The sign is taken from the whole offset, because dividing would lose it for offsets under an
    // hour: -30 gives -00:30, and -330 gives -05:30.
    const int m = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
}

// Recurses through arrays and tables, writing nested tables inline so that no section headers are
// needed.
void write_value(const toml::Value& v, std::string& out) {
  switch (v.kind) {
    case toml::ValueKind::String: write_string(v.string, out); return;
    case toml::ValueKind::Integer: out += std::to_string(v.integer); return;
    case toml::ValueKind::Boolean: out += v.boolean ? "true" : "false"; return;
    case toml::ValueKind::Float: {
      if (std::isnan(v.floating)) {
        out += "nan";
      } else if (std::isinf(v.floating)) {
        out += v.floating < 0 ? "-inf" : "inf";
      } else {
        char buf[64];
        // With no precision given, to_chars writes the shortest digits that read back to the same
        // double. Scientific form keeps the exponent, so 1.0 becomes 1e+00 and is not reread as
        // the integer 1.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.floating, std::chars_format::scientific);
        if (ec != std::errc()) std::abort();
        out.append(buf, end);
      }
      return;
    }
    case toml::ValueKind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        write_value(v.array[i], out);
      }
      out += ']';
      return;
    }
    case toml::ValueKind::Table: {
      out += '{';
      bool first = true;
      for (const auto& e : v.table->entries) {
        if (!first) out += ", ";
        first = false;
        write_string(e.key, out);
        out += " = ";
        write_value(e.value, out);
      }
      out += '}';
      return;
    }
    default: write_datetime(v, out); return;
  }
}

// Declared ahead because the value and table overloads call each other.
bool same(const toml::Table& a, const toml::Table& b);

bool same(const toml::Value& a, const toml::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case toml::ValueKind::String: return a.string == b.string;
    case toml::ValueKind::Integer: return a.integer == b.integer;
    case toml::ValueKind::Boolean: return a.boolean == b.boolean;
    case toml::ValueKind::Float:
      // NaN never compares equal to itself, so any two NaNs count as the same; write_value drops a
      // NaN's sign and payload anyway.
      if (std::isnan(a.floating)) return std::isnan(b.floating);
      // 0.0 == -0.0 holds, so the sign bit is compared separately to catch a lost minus.
      return a.floating == b.floating && std::signbit(a.floating) == std::signbit(b.floating);
    case toml::ValueKind::Array:
      if (a.array.size() != b.array.size()) return false;
      for (std::size_t i = 0; i < a.array.size(); ++i)
        if (!same(a.array[i], b.array[i])) return false;
      return true;
    case toml::ValueKind::Table: return same(*a.table, *b.table);
    default: return a.datetime == b.datetime;
  }
}

// Entries are compared by position, so a reread that changes the key order counts as a difference.
bool same(const toml::Table& a, const toml::Table& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (a.entries[i].key != b.entries[i].key || !same(a.entries[i].value, b.entries[i].value)) return false;
  return true;
}

void check_error_text(const std::string& e) {
  if (e.rfind("TOML parse error at line ", 0) != 0) std::abort();
  std::size_t lines = 0;
  for (char c : e) lines += c == '\n';
  // Five newlines with the last one ending the text means exactly five complete lines. The prefix
  // check above has already ruled out an empty string, so back() has a character to read.
  if (lines != 5 || e.back() != '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::parse(text);
  if (doc) {
    // Checked before writing back, since write_string passes non-ASCII bytes through unchanged.
    if (!orvim::fuzzing::valid_utf8({data, size})) std::abort();
    std::string again;
    for (const auto& e : doc->entries) {
      write_string(e.key, again);
      again += " = ";
      write_value(e.value, again);
      again += '\n';
    }
    auto reread = toml::parse(again);
    if (!reread || !same(*doc, *reread)) std::abort();
  } else {
    check_error_text(toml::format_error(text, doc.error().span, doc.error().message));
  }
  // Runs whether or not the text parsed above, as the configuration reader has its own result and
  // its error must have the same form.
  auto cfg = orvim::reticulum::std_::parse_toml_config(text);
  if (!cfg) check_error_text(cfg.error());
  return 0;
}
