// The outbound HTTP/1.1 client (Beast over Asio SSL).
#include "edge/transport/https/client.hpp"

#include <arpa/inet.h>
#include <iconv.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "edge/transport/https/beast_common.hpp"
#include "edge/transport/https/openssl_util.hpp"

namespace orvim::edge::transport::https {

namespace {

// Largest response body read (4xx bodies become part of an error message).
constexpr std::size_t kMaxResponseBody = 64 * 1024;

// inet_pton returns 1 only for a well-formed address, so malformed text and other results both
// read as false. The 16-byte buffer fits the larger family, IPv6; the parsed bytes themselves are
// thrown away.
bool parses_as_ip(const std::string& host, bool v6) {
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) == 1;
}

// Beast reports a passed deadline as `timeout` on the TCP layer, but through
// TLS it can surface as a cancelled operation: the clock decides.
bool timed_out(const beast::error_code& ec, Clock::time_point deadline) {
  // The clock only counts together with an error: an operation that succeeded just after the
  // deadline is still a success.
  return ec == beast::error::timeout || (ec && Clock::now() >= deadline);
}

// A TLS connection and its read buffer stay together for life, because the buffer may hold bytes
// that were read past the end of one response. idle_since is set when the connection is put in the
// pool and means nothing while a request uses it.
struct ClientConn {
  ClientConn(asio::any_io_executor ex, ssl::context& ctx) : stream(ex, ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

// What the waiting caller shares with its request: the connection in use,
// so that abandoning the request closes it (on the connection's own
// executor, like every other use of its socket).
class RequestControl {
 public:
  // Replaces any earlier connection, as happens when a request moves from a reused connection to a
  // fresh one. If the cancel came first, the new connection is closed at once.
  void attach(std::shared_ptr<ClientConn> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
    if (cancelled_) close_locked();
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // The flag and the close happen under one lock, so a concurrent attach either sees the flag or
  // has already stored the connection that is closed here.
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    close_locked();
  }

 private:
  // The caller holds mu_. The posted handler has its own reference, so the connection outlives
  // this object if need be; with no connection attached there is nothing to close.
  void close_locked() {
    if (!conn_) return;
    asio::post(conn_->stream.get_executor(), [c = conn_] { beast::get_lowest_layer(c->stream).close(); });
  }
  mutable std::mutex mu_;
  std::shared_ptr<ClientConn> conn_;  // guarded by mu_
  bool cancelled_ = false;            // guarded by mu_
};

}  // namespace

Result<HttpsUrl, std::string> parse_https_url(std::string_view url) {
  auto bad = [](std::string why) { return unexpected("invalid URL: " + why); };
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return bad("scheme must be https");
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  HttpsUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A URL may go from the host straight to a query or fragment, but the request target must start
  // with a slash: "?q=1" becomes "/?q=1". A bare "#f" becomes "/#f" here and "/" once the fragment
  // is cut below.
  if (!out.target.empty() && out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    // The host is kept without its brackets, the form that address parsing and certificate
    // matching need; HttpClient::Impl::post puts them back for the Host header.
    out.host = std::string(authority.substr(1, close - 1));
    if (!parses_as_ip(out.host, true)) return bad("invalid IPv6 literal");
    out.host_is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after IPv6 literal");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets does not pass:
    // "2001:db8::1" splits into host "2001" and port "db8::1", which is refused as a port.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    }
    out.host_is_ip = parses_as_ip(out.host, false);
  }
  if (out.host.empty()) return bad("empty host");
  // Only printable ASCII without the space passes, here and in the target below. This keeps CR and
  // LF out of the request line and the Host header, and means an international name must already
  // be in its ASCII form.
  for (const char ch : out.host) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7f) return bad("invalid character in host");
  }
  for (const char ch : out.target) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7f) return bad("invalid character in path");
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text, so "443x" fails because parsing stops early, and
    // "70000" fails the range test although it fits in value. The cast below relies on that range.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return bad("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// Gives the code and its reason phrase, such as "404 Not Found"; a code missing from the table
// still keeps its number, as in "599 <unknown status code>".
std::string render_status(unsigned status) {
  static const std::map<unsigned, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  return std::to_string(status) + " " + (it == kReasons.end() ? std::string("<unknown status code>") : std::string(it->second));
}

// Copies valid UTF-8 sequences unchanged and replaces each byte that starts no valid sequence with
// U+FFFD, so the result is always valid UTF-8. A cut-off E2 82 at the end gives two replacements,
// one for each byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The lead byte fixes the length and the first bits of the code point. C0 and C1 could only
    // begin overlong forms and F5 upward would pass U+10FFFF, so these, like stray continuation
    // bytes, leave len at 0 and count as invalid.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4, cp = b0 & 0x07;
    }
    // The length test comes first so that the loop below cannot read past the end of the input.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) ok = false;
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 130 to 8364, which
      // is U+20AC.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Moves on by one byte only, not by the expected length, so a valid character right after a
      // broken lead byte is kept.
      ++i;
    }
  }
  return out;
}

namespace {

// Encodes one code point in one to four bytes. It does not check its input: callers must pass no
// surrogates and nothing above U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// windows-1252, which the web platform reads for every Latin-1 and ASCII
// label: 0x80..0x9F are its own characters (five of them unassigned, read
// as the C1 controls), the rest is Latin-1.
std::string windows1252_text(std::string_view s) {
  static constexpr std::uint16_t kHigh[32] = {
      0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
      0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Byte 0x80 is looked up as U+20AC, while 0xE9 lies outside the table's range and is its own
    // code point, written as C3 A9.
    append_utf8(out, b >= 0x80 && b < 0xa0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

// Reads two bytes at a time in the given order, joins surrogate pairs and writes UTF-8. The caller
// must have removed any byte-order mark, since one left in would be written out as a character.
std::string utf16_text(std::string_view s, bool big_endian) {
  std::string out;
  out.reserve(s.size());
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return static_cast<std::uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const std::uint32_t u = unit(i);
    // A high surrogate is joined only when a complete second unit follows. D83D DE00 gives 0x10000
    // + 0xF400 + 0x200 = U+1F600; the extra step of two bytes then skips the low half.
    if (u >= 0xd800 && u <= 0xdbff && i + 3 < s.size()) {
      const std::uint32_t lo = unit(i + 2);
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD alone; the unit after it has not been
    // consumed and is read in the next round.
    append_utf8(out, u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
  }
  if (i < s.size()) out.append("\xef\xbf\xbd");  // a lone trailing byte
  return out;
}

// The charset parameter of a Content-Type value, lower-cased, unquoted.
std::string charset_of(std::string_view content_type) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  // Whatever stands before the first semicolon is the media type and is skipped. The first charset
  // parameter found is the one used, even if another follows.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(trim(value));
    }
    // next counts from the start of rest, which is one past at, hence the added 1. In "a/b; x=1;
    // charset=utf-8" at moves from 3 to 3 + 1 + 4 = 8, the second semicolon.
    at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
  }
  // No charset gives an empty string, which response_text treats as UTF-8.
  return {};
}

// A charset label safe to hand to iconv: letters, digits and the
// punctuation of registered charset names only. A slash would let the peer
// pick iconv's conversion flags ("//TRANSLIT", "//IGNORE").
bool plain_charset_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':' ||
           c == '+' || c == '(' || c == ')';
  });
}

// Any other charset the C library knows, read through iconv: each byte it
// cannot decode becomes U+FFFD and the reading goes on after it; a sequence
// cut short at the end becomes one U+FFFD. Nothing when the label is unknown.
std::optional<std::string> iconv_text(std::string_view s, const std::string& charset) {
  if (!plain_charset_label(charset)) return std::nullopt;
  const iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Leaves room for four bytes of output per input byte, so one call is normally enough; when it
  // is not, E2BIG starts another round with the chunk emptied.
  std::string chunk(4 * s.size() + 16, '\0');
  char* in = const_cast<char*>(s.data());  // iconv's signature; it does not write the input
  std::size_t in_left = s.size();
  const auto drain = [&](char* to) { out.append(chunk.data(), static_cast<std::size_t>(to - chunk.data())); };
  while (true) {
    char* to = chunk.data();
    std::size_t to_left = chunk.size();
    // iconv moves in and in_left past what it converted, so the next round resumes where this one
    // stopped. For an empty body it gets null input, which only resets its conversion state.
    const std::size_t n = ::iconv(cd, in_left != 0 ? &in : nullptr, in_left != 0 ? &in_left : nullptr, &to, &to_left);
    // errno is saved before drain, because appending may allocate memory and change it.
    const int err = errno;
    drain(to);
    if (n != static_cast<std::size_t>(-1)) break;  // all the input is read
    if (err == E2BIG) continue;
    out.append("\xef\xbf\xbd");
    // in now points at the byte that could not be decoded; skipping just that one lets the text
    // after it survive.
    if (err == EILSEQ && in_left > 1) {
      ++in, --in_left;
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end, or the last byte was bad
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

// Turns a response body of unknown encoding into UTF-8 text. It tries a byte-order mark, then the
// built-in decoders, then iconv; a label iconv does not accept falls back to UTF-8 with
// replacements, so there is a result for every input.
std::string response_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark decides over the declared charset, and is dropped.
  if (body.starts_with("\xef\xbb\xbf")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xff\xfe")) return utf16_text(body.substr(2), false);
  if (body.starts_with("\xfe\xff")) return utf16_text(body.substr(2), true);
  static const std::set<std::string, std::less<>> kWindows1252 = {
      "ansi_x3.4-1968", "ascii",    "cp1252",   "cp819",      "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
      "l1",             "latin1",   "us-ascii", "windows-1252", "x-cp1252"};
  static const std::set<std::string, std::less<>> kUtf16Le = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                              "unicodefeff", "utf-16", "utf-16le"};
  static const std::set<std::string, std::less<>> kUtf16Be = {"unicodefffe", "utf-16be"};
  // The label arrives in lower case, so the sets here list lower-case names only and "UTF-8"
  // matches "utf-8".
  const std::string charset = charset_of(content_type);
  if (kWindows1252.contains(charset)) return windows1252_text(body);
  if (kUtf16Le.contains(charset)) return utf16_text(body, false);
  if (kUtf16Be.contains(charset)) return utf16_text(body, true);
  static const std::set<std::string, std::less<>> kUtf8 = {"", "unicode-1-1-utf-8", "utf-8", "utf8"};
  if (!kUtf8.contains(charset))
    if (auto text = iconv_text(body, charset)) return std::move(*text);
  return utf8_lossy(body);
}

// The state behind HttpClient: the TLS context, the settings and the pool of idle connections. It
// is held by shared_ptr because an abandoned request goes on running on io and may outlast the
// HttpClient that started it. A request takes a connection from the pool or opens one, and returns
// it only after a complete response.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::io_context& io_, std::shared_ptr<ssl::context> tls_, HttpsClientConfig c)
      : io(io_), tls(std::move(tls_)), config(std::move(c)) {}
  asio::io_context& io;
  std::shared_ptr<ssl::context> tls;
  HttpsClientConfig config;
  std::mutex mu;
  // Keyed by "host|port". Connections are added and taken at the back, so the front holds the
  // longest idle.
  std::map<std::string, std::deque<std::shared_ptr<ClientConn>>> idle;  // guarded by mu
  // Counts connections begun, including those whose lookup, connect or handshake then fails.
  std::atomic<std::uint64_t> opened{0};

  // Closes the connections of `q` idle longer than idle_keepalive, wherever
  // they wait: the newest is taken first, so an older one behind it would
  // otherwise stay open (by then mostly closed by the server, a socket in
  // CLOSE_WAIT) for as long as the newer ones keep being reused.
  void drop_stale(std::deque<std::shared_ptr<ClientConn>>& q, Clock::time_point now) {
    // The caller must hold mu. Erasing drops the pool's reference, and the socket closes when the
    // last reference goes.
    std::erase_if(q, [&](const std::shared_ptr<ClientConn>& c) { return now - c->idle_since > config.idle_keepalive; });
  }

  // Removes the connection it returns, so no other request can pick it up meanwhile. Null means
  // the caller has to open one.
  std::shared_ptr<ClientConn> take_idle(const std::string& origin) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    drop_stale(it->second, Clock::now());
    if (it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }

  void give_back(const std::string& origin, std::shared_ptr<ClientConn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    auto& q = idle[origin];
    drop_stale(q, c->idle_since);
    // With the pool full, the connection is not stored and closes once its last reference is gone;
    // a limit of 0 turns reuse off.
    if (q.size() >= config.max_idle_per_origin) return;
    q.push_back(std::move(c));
  }

  // Looks up the name, connects and completes the TLS handshake. The deadline is a fixed point in
  // time, so connect and handshake share what is left of it rather than each getting a full
  // allowance.
  awaitable<Result<std::shared_ptr<ClientConn>, ClientError>> connect(const HttpsUrl& url, Clock::time_point deadline,
                                                                       RequestControl& control) {
    auto conn = std::make_shared<ClientConn>(asio::make_strand(io), *tls);
    ++opened;
    // Attached before the first wait, so that the waiting caller has something to close from the
    // start.
    control.attach(conn);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [er, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    if (er) co_return unexpected(ClientError{ClientErrorKind::Connect, er.message()});
    auto& lowest = beast::get_lowest_layer(conn->stream);
    lowest.expires_at(deadline);
    auto [ec, ep] = co_await lowest.async_connect(endpoints, kTuple);
    (void)ep;
    // Tested before the plain error, or a passed deadline would be reported as a failed connect.
    if (timed_out(ec, deadline)) co_return unexpected(ClientError{ClientErrorKind::Timeout, ec.message()});
    if (ec) co_return unexpected(ClientError{ClientErrorKind::Connect, ec.message()});
    beast::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
    SSL* ssl = conn->stream.native_handle();
    // Both branches must run before the handshake, since they set the identity the server's
    // certificate is checked against. An address is matched as an IP entry; a name is also sent as
    // SNI, which does not allow IP literals.
    if (url.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    auto [eh] = co_await conn->stream.async_handshake(ssl::stream_base::client, kTuple);
    if (timed_out(eh, deadline)) co_return unexpected(ClientError{ClientErrorKind::Timeout, eh.message()});
    if (eh) co_return unexpected(ClientError{ClientErrorKind::Connect, eh.message()});
    co_return conn;
  }

  // Sends one request and reads its response. The URL and body are taken by value because the
  // caller may give up and return while this coroutine is still running.
  awaitable<Result<HttpResponse, ClientError>> post(std::string url_text, Bytes body,
                                                    std::shared_ptr<RequestControl> control) {
    auto self = shared_from_this();
    auto url = parse_https_url(url_text);
    if (!url) co_return unexpected(ClientError{ClientErrorKind::Other, url.error()});
    // One deadline covers both attempts, so a retry gets no extra time.
    const auto deadline = Clock::now() + effective_request_timeout(config);
    const std::string origin = url->host + "|" + std::to_string(url->port);
    // An IPv6 host gets its brackets back and the default port is left out: "[::1]:8443", but just
    // the host name for port 443.
    const std::string host_header =
        (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) +
        (url->port == 443 ? "" : ":" + std::to_string(url->port));

    // A second attempt is made only when a reused connection turns out to be dead, which is common
    // when the server closed it while idle. That attempt always opens a fresh connection, and a
    // failure there is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<ClientConn> conn = attempt == 0 ? take_idle(origin) : nullptr;
      const bool reused = conn != nullptr;
      if (reused) control->attach(conn);
      if (!conn) {
        auto fresh = co_await connect(*url, deadline, *control);
        if (!fresh) co_return unexpected(fresh.error());
        conn = std::move(*fresh);
      }
      // The cancel may have come during the lookup or before a connection was attached; stopping
      // here keeps the body from being sent for a caller who has left.
      if (control->cancelled()) co_return unexpected(ClientError{ClientErrorKind::Cancelled, "send cancelled"});
      auto& lowest = beast::get_lowest_layer(conn->stream);
      // Needed for a reused connection, whose deadline was cleared when it went into the pool.
      lowest.expires_at(deadline);
      http::request<http::buffer_body> req{http::verb::post, url->target, 11};
      req.set(http::field::host, host_header);
      req.set(http::field::content_type, "application/json");
      req.keep_alive(true);
      req.content_length(body.size());
      // The request only points at the body, so body must stay unchanged until the write ends.
      // With more set to false, the serializer knows that this buffer is the whole body.
      req.body().data = body.data();
      req.body().size = body.size();
      req.body().more = false;
      auto [ew, nw] = co_await http::async_write(conn->stream, req, kTuple);
      (void)nw;
      if (timed_out(ew, deadline)) co_return unexpected(ClientError{ClientErrorKind::Timeout, ew.message()});
      if (ew) {
        if (reused) continue;
        co_return unexpected(ClientError{ClientErrorKind::Other, ew.message()});
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxResponseBody);
      auto [er, nr] = co_await http::async_read(conn->stream, conn->buffer, parser, kTuple);
      (void)nr;
      // Tested ahead of the time-out and retry cases so that an oversized answer still counts as
      // an answer. The connection is not returned to the pool, because the rest of the body is
      // unread and would be taken for the next response.
      if (er == http::error::body_limit && parser.is_header_done()) {
        // An oversized answer: keep its status and the part of the body read.
        HttpResponse r{parser.get().result_int(), parser.get().body(),
                       std::string(parser.get()[http::field::content_type])};
        co_return r;
      }
      if (timed_out(er, deadline)) co_return unexpected(ClientError{ClientErrorKind::Timeout, er.message()});
      if (er) {
        // Once any part of a response has arrived the request is not sent again; the error goes to
        // the caller instead.
        if (reused && !parser.got_some()) continue;
        co_return unexpected(ClientError{ClientErrorKind::Other, er.message()});
      }
      auto& res = parser.get();
      HttpResponse r{res.result_int(), std::move(res.body()), std::string(res[http::field::content_type])};
      // Reuse needs the server's agreement and a request that was not cancelled, since a cancel
      // closes the connection. The deadline is cleared first so that it does not follow the
      // connection into the pool.
      if (res.keep_alive() && !control->cancelled()) {
        lowest.expires_never();
        give_back(origin, std::move(conn));
      }
      co_return r;
    }
    co_return unexpected(ClientError{ClientErrorKind::Other, "connection closed before a response"});
  }
};

// config is copied into Impl rather than moved, because the initializer of timeout_ still reads
// it.
HttpClient::HttpClient(asio::io_context& io, std::shared_ptr<ssl::context> tls, HttpsClientConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(tls), config)), timeout_(effective_request_timeout(config)) {}

// Drops the idle connections only. A request still running holds its own reference to Impl and its
// own connection.
HttpClient::~HttpClient() {
  std::lock_guard lock(impl_->mu);
  impl_->idle.clear();
}

std::uint64_t HttpClient::connections_opened() const { return impl_->opened.load(); }

// Starts the request on io and blocks until it finishes, stop returns true or time runs out.
// Another thread must be running io: called from its only thread, this would wait for work that
// cannot proceed.
Result<HttpResponse, ClientError> HttpClient::post(const std::string& url, ByteSpan body,
                                                   const std::function<bool()>& stop, Clock::time_point until) {
  auto impl = impl_;
  auto control = std::make_shared<RequestControl>();
  auto future = asio::co_spawn(impl->io, impl->post(url, Bytes(body.begin(), body.end()), control), asio::use_future);
  // The socket deadlines end the request on time; the extra second covers a
  // name lookup, which those deadlines do not reach. An abandoned request
  // runs on until its connection's close reaches it; nobody waits for it.
  const auto hard = std::min(until, Clock::now() + timeout_ + std::chrono::seconds(1));
  while (true) {
    const auto now = Clock::now();
    // Waits in slices of at most 50 ms, so stop is asked about twenty times a second and a cancel
    // takes effect soon. get also rethrows an exception that escaped the coroutine.
    if (future.wait_until(std::min(hard, now + std::chrono::milliseconds(50))) == std::future_status::ready) {
      return future.get();
    }
    if (stop && stop()) {
      // Asks for the connection to be closed and returns without waiting for that; the coroutine
      // keeps control alive until it ends.
      control->cancel();
      return unexpected(ClientError{ClientErrorKind::Cancelled, "send cancelled"});
    }
    // Tested after the future, so a response that is ready by the time limit is returned rather
    // than reported as a time-out.
    if (Clock::now() >= hard) {
      control->cancel();
      return unexpected(ClientError{ClientErrorKind::Timeout, "request timed out"});
    }
  }
}

}  // namespace orvim::edge::transport::https
