#include "base/msgpack.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace orvim::msgpack {

bool operator==(const Value& a, const Value& b) {
  // An integer compares by value whichever of the two storages holds it.
  std::int64_t ia, ib;
  std::uint64_t ua, ub;
  if (a.is_int() && b.is_int()) {
    if (a.get_i64(ia) && b.get_i64(ib)) return ia == ib;
    if (a.get_u64(ua) && b.get_u64(ub)) return ua == ub;
    return false;
  }
  return a.v_ == b.v_;
}

bool Value::get_u64(std::uint64_t& out) const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    out = *u;
    return true;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) {
    out = static_cast<std::uint64_t>(*i);
    return true;
  }
  return false;
}

bool Value::get_i64(std::int64_t& out) const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    out = *i;
    return true;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v_); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  return false;
}

bool Value::get_number(double& out) const {
  if (auto* d = std::get_if<double>(&v_)) {
    out = *d;
    return true;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    out = static_cast<double>(*i);
    return true;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    out = static_cast<double>(*u);
    return true;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  auto* m = as_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    if (auto* s = k.as_str(); s && *s == key) return &v;
  }
  return nullptr;
}

std::string_view kind_code(MsgpackErrorKind k) {
  switch (k) {
    case MsgpackErrorKind::Truncated: return "msgpack_truncated";
    case MsgpackErrorKind::InvalidByte: return "msgpack_invalid_byte";
    case MsgpackErrorKind::TooDeep: return "msgpack_too_deep";
    case MsgpackErrorKind::TrailingBytes: return "msgpack_trailing_bytes";
  }
  return "msgpack_error";
}

namespace {

void write_uint(std::uint64_t u, ByteWriter& out) {
  if (u < 0x80) {
    out.write_u8(static_cast<std::uint8_t>(u));
  } else if (u <= 0xff) {
    out.write_u8(0xcc);
    out.write_u8(static_cast<std::uint8_t>(u));
  } else if (u <= 0xffff) {
    out.write_u8(0xcd);
    out.write_u16_be(static_cast<std::uint16_t>(u));
  } else if (u <= 0xffffffffull) {
    out.write_u8(0xce);
    out.write_u32_be(static_cast<std::uint32_t>(u));
  } else {
    out.write_u8(0xcf);
    out.write_u64_be(u);
  }
}

void write_int(std::int64_t i, ByteWriter& out) {
  if (i >= 0) return write_uint(static_cast<std::uint64_t>(i), out);
  if (i >= -32) {
    out.write_u8(static_cast<std::uint8_t>(i));
  } else if (i >= INT8_MIN) {
    out.write_u8(0xd0);
    out.write_u8(static_cast<std::uint8_t>(i));
  } else if (i >= INT16_MIN) {
    out.write_u8(0xd1);
    out.write_u16_be(static_cast<std::uint16_t>(i));
  } else if (i >= INT32_MIN) {
    out.write_u8(0xd2);
    out.write_u32_be(static_cast<std::uint32_t>(i));
  } else {
    out.write_u8(0xd3);
    out.write_u64_be(static_cast<std::uint64_t>(i));
  }
}

// Writes a length with the short form `fix` (when fix_max > 0), then 8, 16
// or 32-bit forms starting at tag `t8` (t8 == 0 means no 8-bit form).
void write_len(std::size_t n, std::uint8_t fix, std::size_t fix_max, std::uint8_t t8, std::uint8_t t16,
               std::uint8_t t32, ByteWriter& out) {
  if (fix_max > 0 && n <= fix_max) {
    out.write_u8(static_cast<std::uint8_t>(fix | n));
  } else if (t8 != 0 && n <= 0xff) {
    out.write_u8(t8);
    out.write_u8(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.write_u8(t16);
    out.write_u16_be(static_cast<std::uint16_t>(n));
  } else {
    out.write_u8(t32);
    out.write_u32_be(static_cast<std::uint32_t>(n));
  }
}

struct Encoder {
  ByteWriter& out;
  void operator()(Nil) { out.write_u8(0xc0); }
  void operator()(bool b) { out.write_u8(b ? 0xc3 : 0xc2); }
  void operator()(std::int64_t i) { write_int(i, out); }
  void operator()(std::uint64_t u) { write_uint(u, out); }
  void operator()(double d) {
    out.write_u8(0xcb);
    out.write_u64_be(std::bit_cast<std::uint64_t>(d));
  }
  void operator()(const std::string& s) {
    write_len(s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb, out);
    out.write_string(s);
  }
  void operator()(const Bytes& b) {
    write_len(b.size(), 0, 0, 0xc4, 0xc5, 0xc6, out);
    out.write_bytes(b);
  }
  void operator()(const Array& a) {
    write_len(a.size(), 0x90, 15, 0, 0xdc, 0xdd, out);
    for (const auto& v : a) encode_into(v, out);
  }
  void operator()(const Map& m) {
    write_len(m.size(), 0x80, 15, 0, 0xde, 0xdf, out);
    for (const auto& [k, v] : m) {
      encode_into(k, out);
      encode_into(v, out);
    }
  }
  void operator()(const Ext& e) {
    const std::size_t n = e.data.size();
    std::uint8_t fixed = 0;
    switch (n) {
      case 1: fixed = 0xd4; break;
      case 2: fixed = 0xd5; break;
      case 4: fixed = 0xd6; break;
      case 8: fixed = 0xd7; break;
      case 16: fixed = 0xd8; break;
      default: break;
    }
    if (fixed != 0) {
      out.write_u8(fixed);
    } else {
      write_len(n, 0, 0, 0xc7, 0xc8, 0xc9, out);
    }
    out.write_u8(static_cast<std::uint8_t>(e.type));
    out.write_bytes(e.data);
  }
};

class Decoder {
 public:
  Decoder(ByteSpan in, DecodeLimits limits) : in_(in), limits_(limits) {}

  Result<Value, MsgpackError> value(std::size_t depth) {
    if (depth > limits_.max_depth) return fail(MsgpackErrorKind::TooDeep, "msgpack nesting too deep");
    std::uint8_t t;
    if (!in_.read_u8(t)) return truncated();
    if (t <= 0x7f) return Value(static_cast<std::uint64_t>(t));
    if (t >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(t)));
    if ((t & 0xf0) == 0x80) return map(t & 0x0f, depth);
    if ((t & 0xf0) == 0x90) return array(t & 0x0f, depth);
    if ((t & 0xe0) == 0xa0) return str(t & 0x1f);
    switch (t) {
      case 0xc0: return Value(Nil{});
      case 0xc2: return Value(false);
      case 0xc3: return Value(true);
      case 0xc4: return len8([&](std::size_t n) { return bin(n); });
      case 0xc5: return len16([&](std::size_t n) { return bin(n); });
      case 0xc6: return len32([&](std::size_t n) { return bin(n); });
      case 0xc7: return len8([&](std::size_t n) { return ext(n); });
      case 0xc8: return len16([&](std::size_t n) { return ext(n); });
      case 0xc9: return len32([&](std::size_t n) { return ext(n); });
      case 0xca: {
        std::uint32_t u;
        if (!in_.read_u32_be(u)) return truncated();
        return Value(static_cast<double>(std::bit_cast<float>(u)));
      }
      case 0xcb: {
        std::uint64_t u;
        if (!in_.read_u64_be(u)) return truncated();
        return Value(std::bit_cast<double>(u));
      }
      case 0xcc: return uint<std::uint8_t>();
      case 0xcd: return uint<std::uint16_t>();
      case 0xce: return uint<std::uint32_t>();
      case 0xcf: return uint<std::uint64_t>();
      case 0xd0: return sint<std::uint8_t, std::int8_t>();
      case 0xd1: return sint<std::uint16_t, std::int16_t>();
      case 0xd2: return sint<std::uint32_t, std::int32_t>();
      case 0xd3: return sint<std::uint64_t, std::int64_t>();
      case 0xd4: return ext(1);
      case 0xd5: return ext(2);
      case 0xd6: return ext(4);
      case 0xd7: return ext(8);
      case 0xd8: return ext(16);
      case 0xd9: return len8([&](std::size_t n) { return str(n); });
      case 0xda: return len16([&](std::size_t n) { return str(n); });
      case 0xdb: return len32([&](std::size_t n) { return str(n); });
      case 0xdc: return len16([&](std::size_t n) { return array(n, depth); });
      case 0xdd: return len32([&](std::size_t n) { return array(n, depth); });
      case 0xde: return len16([&](std::size_t n) { return map(n, depth); });
      case 0xdf: return len32([&](std::size_t n) { return map(n, depth); });
      default: return fail(MsgpackErrorKind::InvalidByte, "msgpack: invalid type byte 0xc1");
    }
  }

  std::size_t remaining() const { return in_.remaining(); }

 private:
  static unexpected<MsgpackError> fail(MsgpackErrorKind k, std::string msg) {
    return unexpected(MsgpackError{k, std::move(msg)});
  }
  static unexpected<MsgpackError> truncated() { return fail(MsgpackErrorKind::Truncated, "msgpack: truncated input"); }

  template <class F>
  Result<Value, MsgpackError> len8(F&& f) {
    std::uint8_t n;
    if (!in_.read_u8(n)) return truncated();
    return f(n);
  }
  template <class F>
  Result<Value, MsgpackError> len16(F&& f) {
    std::uint16_t n;
    if (!in_.read_u16_be(n)) return truncated();
    return f(n);
  }
  template <class F>
  Result<Value, MsgpackError> len32(F&& f) {
    std::uint32_t n;
    if (!in_.read_u32_be(n)) return truncated();
    return f(n);
  }
  template <class U>
  Result<Value, MsgpackError> uint() {
    U u{};
    bool ok;
    if constexpr (sizeof(U) == 1) ok = in_.read_u8(u);
    else if constexpr (sizeof(U) == 2) ok = in_.read_u16_be(u);
    else if constexpr (sizeof(U) == 4) ok = in_.read_u32_be(u);
    else ok = in_.read_u64_be(u);
    if (!ok) return truncated();
    return Value(static_cast<std::uint64_t>(u));
  }
  template <class U, class S>
  Result<Value, MsgpackError> sint() {
    auto u = uint<U>();
    if (!u) return u;
    std::uint64_t raw;
    u->get_u64(raw);
    return Value(static_cast<std::int64_t>(static_cast<S>(static_cast<U>(raw))));
  }
  Result<Value, MsgpackError> str(std::size_t n) {
    ByteSpan s;
    if (!in_.read_bytes(n, s)) return truncated();
    return Value(std::string(as_chars(s)));
  }
  Result<Value, MsgpackError> bin(std::size_t n) {
    ByteSpan s;
    if (!in_.read_bytes(n, s)) return truncated();
    return Value(Bytes(s.begin(), s.end()));
  }
  Result<Value, MsgpackError> ext(std::size_t n) {
    std::uint8_t type;
    ByteSpan s;
    if (!in_.read_u8(type) || !in_.read_bytes(n, s)) return truncated();
    return Value(Ext{static_cast<std::int8_t>(type), Bytes(s.begin(), s.end())});
  }
  Result<Value, MsgpackError> array(std::size_t n, std::size_t depth) {
    // Every element takes at least one byte: refuse impossible counts before
    // reserving memory for them.
    if (n > in_.remaining()) return truncated();
    Array a;
    a.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return v;
      a.push_back(std::move(*v));
    }
    return Value(std::move(a));
  }
  Result<Value, MsgpackError> map(std::size_t n, std::size_t depth) {
    if (n > in_.remaining() / 2) return truncated();
    Map m;
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto k = value(depth + 1);
      if (!k) return k;
      auto v = value(depth + 1);
      if (!v) return v;
      m.emplace_back(std::move(*k), std::move(*v));
    }
    return Value(std::move(m));
  }

  ByteReader in_;
  DecodeLimits limits_;
};

}  // namespace

void encode_into(const Value& v, ByteWriter& out) { std::visit(Encoder{out}, v.storage()); }

Bytes encode(const Value& v) {
  ByteWriter w;
  encode_into(v, w);
  return w.take();
}

Result<Value, MsgpackError> decode_prefix(ByteSpan in, std::size_t& consumed, DecodeLimits limits) {
  Decoder d(in, limits);
  auto v = d.value(0);
  if (v) consumed = in.size() - d.remaining();
  return v;
}

Result<Value, MsgpackError> decode(ByteSpan in, DecodeLimits limits) {
  std::size_t used = 0;
  auto v = decode_prefix(in, used, limits);
  if (v && used != in.size())
    return unexpected(MsgpackError{MsgpackErrorKind::TrailingBytes, "msgpack: trailing bytes after value"});
  return v;
}

}  // namespace orvim::msgpack
