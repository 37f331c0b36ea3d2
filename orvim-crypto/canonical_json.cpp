// RFC 8785 canonical JSON (see canonical_json.hpp).
//
// The writer makes one pass over the value. For each object it sorts
// pointers to the members (never copying a member) with a comparator that
// yields UTF-16 code-unit order directly on the UTF-8 bytes: the two orders
// differ only where the first differing bytes are both lead bytes of one
// 4-byte sequence (U+10000 and above, F0..F4) and of one 3-byte sequence in
// U+E000..U+FFFF (EE, EF); moving F0..F4 below EE..EF fixes that.
#include "orvim-crypto/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace orvim::crypto {
namespace {

constexpr std::string_view kJcsPrefix = "JCS canonicalization failed: ";

inline unsigned utf16_rank(unsigned char b) {
  if (b >= 0xF0) return b - 2u;  // F0..F4 -> EE..F2
  if (b >= 0xEE) return b + 5u;  // EE..EF -> F3..F4
  return b;
}

// Parses number text as binary64; false when not finite or unreadable.
bool read_binary64(std::string_view text, double& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && p == text.data() + text.size()) return std::isfinite(out);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is the only out-of-range failure.
    json::NumberReading r = json::read_number(text);
    if (r.form == json::NumberReading::Form::floating) {
      out = r.f;
      return true;
    }
  }
  return false;
}

class JcsCanonicalizer {
 public:
  explicit JcsCanonicalizer(std::string& out) : out_(out) {}

  // False at the first number that is not a finite binary64 value.
  bool write(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::null: out_ += "null"; return true;
      case json::Kind::boolean: out_ += v.as_bool() ? "true" : "false"; return true;
      case json::Kind::number: return write_number(v.number_text());
      case json::Kind::string: json::write_compact_string(v.as_string(), out_); return true;
      case json::Kind::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v.as_array()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!write(e)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case json::Kind::object: return write_object(v.as_object());
    }
    return true;
  }

 private:
  bool write_number(std::string_view text) {
    // Integers of at most 15 digits are exact in binary64 and print as
    // themselves; only "-0" changes.
    if (text.size() <= 16 && text.find_first_of(".eE") == std::string_view::npos) {
      std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
      if (digits <= 15) {
        if (text == "-0") {
          out_.push_back('0');
        } else {
          out_ += text;
        }
        return true;
      }
    }
    double d = 0;
    if (!read_binary64(text, d)) return false;
    append_ecmascript_number(d, out_);
    return true;
  }

  bool write_object(const json::Object& obj) {
    out_.push_back('{');
    const std::size_t n = obj.size();
    if (n == 1) {
      json::write_compact_string(obj[0].key, out_);
      out_.push_back(':');
      if (!write(obj[0].value)) return false;
    } else if (n > 1) {
      // Members in key order, stably (repeats keep their input order). Most
      // objects are small: those are sorted by insertion on the stack, with
      // no allocation and one comparison per member when already in order.
      constexpr std::size_t kSmall = 32;
      const json::Member* small[kSmall];
      std::vector<const json::Member*> large;
      const json::Member** order = small;
      if (n > kSmall) {
        large.reserve(n);
        for (const auto& m : obj) large.push_back(&m);
        std::stable_sort(large.begin(), large.end(),
                         [](const json::Member* a, const json::Member* b) { return utf16_key_less(a->key, b->key); });
        order = large.data();
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const json::Member* m = &obj[i];
          std::size_t j = i;
          for (; j > 0 && utf16_key_less(m->key, order[j - 1]->key); --j) order[j] = order[j - 1];
          order[j] = m;
        }
      }
      bool first = true;
      for (std::size_t i = 0; i < n; ++i) {
        // A repeated name keeps its last value (the last of the equal run).
        if (i + 1 < n && order[i + 1]->key == order[i]->key) continue;
        if (!first) out_.push_back(',');
        first = false;
        json::write_compact_string(order[i]->key, out_);
        out_.push_back(':');
        if (!write(order[i]->value)) return false;
      }
    }
    out_.push_back('}');
    return true;
  }

  std::string& out_;
};

}  // namespace

bool utf16_key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return utf16_rank(x) < utf16_rank(y);
  }
  return a.size() < b.size();
}

void append_ecmascript_number(double value, std::string& out) {
  if (value == 0.0) {
    out.push_back('0');
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  // buf holds d[.ddd]e(+|-)XX: collect the digits and the exponent.
  char digits[20];
  int k = 0;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  int e = 0;
  ++p;
  if (p < end && *p == '+') ++p;
  std::from_chars(p, end, e);
  const int n = e + 1;  // value = 0.d1..dk x 10^n
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

Result<std::string, CanonicalJsonError> to_jcs_bytes(const json::Value& value) {
  std::string out;
  out.reserve(128);
  JcsCanonicalizer writer(out);
  if (!writer.write(value)) {
    return unexpected(CanonicalJsonError{std::string(kJcsPrefix) + "invalid float value"});
  }
  return out;
}

Result<void, CanonicalJsonError> require_sorted_set_arrays(const json::Value& value,
                                                           std::span<const std::string_view> names) {
  if (!value.is_object()) return {};
  for (std::string_view name : names) {
    const json::Value* member = nullptr;
    for (const auto& m : value.as_object()) {
      if (m.key == name) member = &m.value;
    }
    if (member == nullptr || !member->is_array()) continue;
    const auto& items = member->as_array();
    if (!std::all_of(items.begin(), items.end(), [](const json::Value& e) { return e.is_string(); })) continue;
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (items[i - 1].as_string() > items[i].as_string()) {
        std::string detail = "set-semantics array `";
        detail += name;
        detail += "` is not lexicographically sorted (\xC2\xA7" "0.9.2.1 rule 1) \xE2\x80\x94 multi-signer JCS bytes would diverge";
        return unexpected(CanonicalJsonError{std::move(detail)});
      }
    }
  }
  return {};
}

}  // namespace orvim::crypto
