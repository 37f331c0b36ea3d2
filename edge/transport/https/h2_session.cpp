// HTTP/2 request handling over nghttp2's server session.
#include "edge/transport/https/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "edge/transport/https/route.hpp"

namespace orvim::edge::transport::https {

namespace {

// A granted stream's window: a few envelopes travel without waiting for
// WINDOW_UPDATE round trips.
constexpr std::int32_t kGrantedWindow = 1 << 20;

// A stream moves from pending_headers through waiting to granted, or straight to granted when
// there is no authorization hook. A request answered at its headers stays in pending_headers. Only
// a granted stream is dispatched.
enum class Auth { pending_headers, waiting, granted };

struct Stream {
  std::string method, path;
  std::optional<std::string> authorization;
  std::optional<std::uint64_t> content_length;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  Auth auth = Auth::pending_headers;
  std::optional<std::string> kid;
  Bytes body;
  BodyReservation reservation;
  std::size_t unconsumed = 0;  // bytes held back from the peer's windows until granted
  bool ended = false;       // the request's last byte arrived
  bool answered = false;    // a response was submitted (or the stream reset)
  bool dispatched = false;  // handed to the request callback
  std::chrono::steady_clock::time_point started;
  // The response, kept until the stream closes because nghttp2 reads it lazily.
  std::string status_text, length_text, response_body;
  std::size_t response_offset = 0;
};

}  // namespace

// State of one connection, passed to nghttp2 as the user pointer of its callbacks. Header
// callbacks fill a Stream, headers_done starts the authorization, data callbacks collect the body,
// and request_done hands the request over once it is both complete and granted. Automatic window
// updates are off, so received body bytes must be passed to consume() exactly once, whether used
// or discarded; bytes never given back would shrink the connection window shared by the streams.
struct H2ServerSession::Impl {
  HttpLimits limits;
  std::shared_ptr<BodyBudget> budget;
  std::string source;  // the peer's address, for the budget's shares
  Hooks hooks;
  nghttp2_session* session = nullptr;
  // Entries are added in on_begin_headers and removed in on_stream_close. The unique_ptr keeps a
  // Stream at a fixed address, which read_body needs because nghttp2 holds a raw pointer to it.
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  // Equals the sum of body.size() over `streams`, so code that grows, drops or moves a body must
  // adjust it too.
  std::size_t buffered = 0;  // body bytes held by open streams

  ~Impl() {
    // `session` is still null when creation failed early. Deleting it here, before the members are
    // destroyed, keeps the streams it points to alive until it is gone.
    if (session) nghttp2_session_del(session);
  }

  Stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Lets go of a stream's body for good; bytes held back from the peer's
  // windows are given back, as for any discarded data.
  void drop_body(std::int32_t id, Stream& s) {
    buffered -= s.body.size();
    // Swapping with an empty object gives the storage up at once, where clear() could keep the
    // capacity.
    Bytes().swap(s.body);
    s.reservation.release();
    // The count is zeroed as it is read, so on_stream_close does not give the same bytes back
    // again.
    consume(id, std::exchange(s.unconsumed, 0));
  }

  // Gives `n` received bytes of stream `id` back to the peer's windows.
  void consume(std::int32_t id, std::size_t n) {
    if (n) nghttp2_session_consume(session, id, n);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    // Copies what fits and remembers the position. A 20000-byte body read with a length of 16384
    // takes two calls, 16384 and then 3616 bytes, and the second sets EOF.
    const std::size_t n = std::min(length, s->response_body.size() - s->response_offset);
    std::memcpy(buf, s->response_body.data() + s->response_offset, n);
    s->response_offset += n;
    if (s->response_offset == s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void respond(std::int32_t id, unsigned status, std::string body) {
    Stream* s = find(id);
    // The stream may have closed or been answered since the caller took its id; a late or second
    // response is dropped.
    if (!s || s->answered) return;
    s->answered = true;
    // An answer may come before the request has ended. The body held so far is released now, and
    // on_data_chunk discards what still arrives.
    drop_body(id, *s);
    s->status_text = std::to_string(status);
    s->response_body = std::move(body);
    s->length_text = std::to_string(s->response_body.size());
    auto nv = [](const char* name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kTextPlain = "text/plain; charset=utf-8";
    static const std::string kAllow = "POST";
    nghttp2_nv headers[4];
    std::size_t n = 0;
    headers[n++] = nv(":status", s->status_text);
    headers[n++] = nv("content-length", s->length_text);
    if (!s->response_body.empty()) headers[n++] = nv("content-type", kTextPlain);
    if (status == 405) headers[n++] = nv("allow", kAllow);
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = read_body;
    // Without a provider nghttp2 ends the stream with the header frame, so read_body is not called
    // for an empty body. This only queues the response; take_output() yields the bytes.
    nghttp2_submit_response(session, id, headers, n, s->response_body.empty() ? nullptr : &provider);
  }

  void reset(std::int32_t id, std::uint32_t code) {
    if (Stream* s = find(id)) {
      // Marking the stream answered stops later data, grants and responses from acting on it. Its
      // entry stays until nghttp2 reports the stream closed.
      s->answered = true;
      drop_body(id, *s);
    }
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, code);
  }

  // End of the header block: header size, route, method and declared size
  // decide early; then the authorization, before any body is asked for.
  void headers_done(std::int32_t id, Stream& s) {
    if (s.header_overflow) {
      respond(id, 431, "Request Header Fields Too Large");
      return;
    }
    // A declared size can be refused before any body is read. on_data_chunk still counts the real
    // bytes, because a request may declare no length.
    switch (early_status(s.method, s.path, s.content_length, limits)) {
      case 404: respond(id, 404, "Not Found"); return;
      case 405: respond(id, 405, "Method Not Allowed"); return;
      case 413: respond(id, 413, "Payload Too Large"); return;
      default: break;
    }
    if (!hooks.on_authorize) {
      s.auth = Auth::granted;
      return;
    }
    // Set before the hook runs, because granted() ignores a stream that is not waiting and the
    // hook may answer from within the call.
    s.auth = Auth::waiting;
    hooks.on_authorize(id, s.authorization);
  }

  void granted(std::int32_t id, std::optional<std::string> kid) {
    Stream* s = find(id);
    // The authorization can finish after the stream was closed, expired or answered, and such a
    // grant has no effect.
    if (!s || s->answered || s->auth != Auth::waiting) return;
    // The key is known only from here on, so this is the first point at which the reservation can
    // be charged to it. If that fails, the stream is refused instead of dispatched.
    if (kid && !s->reservation.attribute_to(*kid)) {
      reset(id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    s->auth = Auth::granted;
    s->kid = std::move(kid);
    // Opens the window that the initial settings may have kept at zero. A request that has already
    // ended has no more body to let in.
    if (!s->ended) nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, id, kGrantedWindow);
    consume(id, std::exchange(s->unconsumed, 0));
    // The end of the request came while the authorization was pending, when request_done could
    // only note it, so the dispatch happens now.
    if (s->ended) request_done(id, *s);
  }

  void request_done(std::int32_t id, Stream& s) {
    s.ended = true;
    // Reached at the end of the request and again from granted() if that comes later; `dispatched`
    // keeps the request from being handed over twice.
    if (s.answered || s.dispatched || s.auth != Auth::granted) return;
    s.dispatched = true;
    InboundRequest r;
    r.stream_id = id;
    r.authorization = s.authorization;
    r.sender_key_id = std::move(s.kid);
    // Must precede the move, which empties the body. From here the bytes no longer count against
    // this connection's total, but the reservation travels with the request.
    buffered -= s.body.size();
    r.body = std::move(s.body);
    r.reservation = std::move(s.reservation);
    // Leaves a size of zero for certain, since drop_body and on_stream_close subtract body.size()
    // from `buffered` again.
    s.body.clear();
    hooks.on_request(std::move(r));
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Trailers arrive as HEADERS of another category and must not replace the stream's existing
    // entry.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->started = std::chrono::steady_clock::now();
    s->reservation = BodyReservation(self->budget, self->source);
    self->streams[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->find(frame->hd.stream_id);
    if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // The same 32-byte overhead per field as HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE.
    // Past the limit nothing more is kept; the end of the block answers 431,
    // as HTTP/1.1 does.
    s->header_bytes += namelen + valuelen + 32;
    // The field ":method" with "POST" counts 7 + 4 + 32 = 43 bytes. Once set, the flag stays set
    // for the stream.
    if (s->header_bytes > self->limits.max_header_bytes) s->header_overflow = true;
    if (s->header_overflow) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == "authorization") {
      if (!s->authorization) s->authorization = std::string(v);
    } else if (n == "content-length") {
      std::uint64_t len = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
      // A value that is not a plain number in full leaves the declared length unset.
      if (ec == std::errc() && end == v.data() + v.size()) s->content_length = len;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->find(id);
    // Data for a finished or unknown stream still used up the connection window, so it is given
    // back.
    if (!s || s->answered || s->dispatched) {
      self->consume(id, len);  // discarded
      return 0;
    }
    if (s->body.size() + len > self->limits.max_body_bytes) {
      self->respond(id, 413, "Payload Too Large");
      // respond() gives back only bytes held from earlier chunks. This chunk was never stored, so
      // it is returned separately, here and in the refusal below.
      self->consume(id, len);
      return 0;
    }
    // The connection's own cap is tested first, so the shared budget is not charged for a chunk
    // that this cap refuses.
    if (self->buffered + len > kMaxBufferedBodyBytes || !s->reservation.grow(len)) {
      self->reset(id, NGHTTP2_REFUSED_STREAM);
      self->consume(id, len);
      return 0;
    }
    s->body.insert(s->body.end(), data, data + len);
    self->buffered += len;
    // Bytes sent before the stream was authorized keep its window shut.
    if (s->auth == Auth::granted) self->consume(id, len);
    else s->unconsumed += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
        frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Must run before the END_STREAM check: a request without a body carries both flags on one
      // frame. In the other order request_done would find the stream not yet granted, and with no
      // authorization hook nothing would dispatch it later.
      self->headers_done(frame->hd.stream_id, *s);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->request_done(frame->hd.stream_id, *s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) {
      self->buffered -= it->second->body.size();
      // Bytes held back for a stream that was never granted still weigh on the connection window,
      // so they are returned before the entry goes.
      self->consume(id, it->second->unconsumed);
      self->streams.erase(it);
    }
    return 0;
  }
};

std::unique_ptr<H2ServerSession> H2ServerSession::create(const HttpLimits& limits, std::shared_ptr<BodyBudget> budget,
                                                         Hooks hooks, std::string source) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->budget = std::move(budget);
  impl->source = std::move(source);
  impl->hooks = std::move(hooks);

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::on_stream_close);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  // A peer may not make us hold more than this many unacknowledged frames.
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // Leaves window updates to consume(), which is what lets an unauthorized stream's window stay
  // shut.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2 copies the callbacks and options, so both are freed below whatever the result. The
  // Impl pointer stays valid because only its unique_ptr moves later.
  const int rv = nghttp2_session_server_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;

  // With an authorization hook, streams start with a window of 0 and granted() opens them. A peer
  // that has not yet seen these settings may send under HTTP/2's default window of 65535 bytes;
  // those bytes are what `unconsumed` tracks.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_bytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, impl->hooks.on_authorize ? 0u : static_cast<std::uint32_t>(kGrantedWindow)},
  };
  // Queued before anything else because a server's first HTTP/2 frame must be SETTINGS.
  if (nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return nullptr;
  // A larger connection window lets a few envelopes travel without waiting
  // for WINDOW_UPDATE round trips.
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  return std::unique_ptr<H2ServerSession>(new H2ServerSession(std::move(impl)));
}

H2ServerSession::H2ServerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H2ServerSession::~H2ServerSession() = default;

bool H2ServerSession::receive(ByteSpan bytes) {
  // The callbacks, and through them the hooks, run inside this call, so a hook must not call
  // receive() or take_output(). False means a session error or unread input.
  const ssize_t n = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

void H2ServerSession::respond(std::int32_t stream_id, unsigned status, std::string body) {
  impl_->respond(stream_id, status, std::move(body));
}

void H2ServerSession::authorized(std::int32_t stream_id, std::optional<std::string> kid) {
  impl_->granted(stream_id, std::move(kid));
}

// Responses, resets, window updates and GOAWAY are only queued by the other methods, so this has
// to be called after them. The data is copied at once because nghttp2 keeps it valid only until
// the next send call. Output gathered before an error stays in `out`.
bool H2ServerSession::take_output(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool H2ServerSession::finished() const {
  return !nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session);
}

// Counts dispatched and answered streams too, until nghttp2 closes them.
std::size_t H2ServerSession::open_streams() const { return impl_->streams.size(); }

// Ends the session once the GOAWAY is sent, without waiting for open streams to finish.
void H2ServerSession::go_away() { nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR); }

void H2ServerSession::expire(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  std::vector<std::int32_t> late;
  for (const auto& [id, s] : impl_->streams) {
    // The age runs from the start of the headers, so time spent waiting for authorization counts.
    // Dispatched requests are exempt, and a stream exactly at the limit is kept. Ids are gathered
    // first so that the walk does not depend on what reset() does to the map.
    if (!s->answered && !s->dispatched && now - s->started > limit) late.push_back(id);
  }
  for (std::int32_t id : late) impl_->reset(id, NGHTTP2_CANCEL);
}

}  // namespace orvim::edge::transport::https
