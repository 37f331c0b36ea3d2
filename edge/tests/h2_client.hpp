// A small blocking HTTP/2 client over TLS (nghttp2 client session, Asio
// sockets) that posts several bodies as concurrent streams on one
// connection. The transport itself sends over HTTP/1.1; this client is how
// the tests and the benchmark drive the server's HTTP/2 side. Nothing here
// needs a test framework.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvim::edge::testing {

// Drives one TLS connection as an HTTP/2 client, with nghttp2 building and parsing frames and Asio
// moving the bytes. A successful connect must come first, since it creates the stream and session
// that the other calls use unchecked. Requests queue inside the session until flush writes them
// out, and received bytes go back into the session, whose callbacks record statuses, closes and
// GOAWAY in members. Everything runs on the calling thread and blocks. Failures leave their text
// in last_error_, which a later success does not clear.
class H2Client {
 public:
  H2Client() = default;
  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
  }
  // The session holds a pointer to this object for its callbacks and is deleted by the destructor,
  // so a copy would free it twice. Deleting the copies also rules out moves, which would leave
  // that pointer stale.
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // TLS to 127.0.0.1:`port` trusting `ca`, presenting `cert`/`key`, ALPN h2.
  bool connect(std::uint16_t port, const std::string& ca, const std::string& cert, const std::string& key) {
    boost::system::error_code ec;
    auto failed = [&](const char* step) {
      last_error_ = std::string(step) + ": " + ec.message();
      return false;
    };
    ctx_.load_verify_file(ca, ec);
    if (ec) return failed("ca");
    ctx_.use_certificate_chain_file(cert, ec);
    if (ec) return failed("cert");
    ctx_.use_private_key_file(key, boost::asio::ssl::context::pem, ec);
    if (ec) return failed("key");
    // ALPN names are length-prefixed on the wire: the 2 counts the two letters after it.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_.native_handle(), kAlpn, sizeof kAlpn);
    // The TLS object copies the context's settings when it is made: only now.
    stream_.emplace(io_, ctx_);
    stream_->set_verify_mode(boost::asio::ssl::verify_peer);
    // Chain verification alone would accept any certificate from the trusted CA; this also
    // requires it to name the dialled address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream_->native_handle()), "127.0.0.1");
    stream_->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return failed("connect");
    // Small frames such as acknowledgements then go out without waiting for earlier data to be
    // acknowledged. An error here is overwritten by the handshake's result.
    stream_->next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    stream_->handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return failed("handshake");
    port_ = port;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_client_new(&session_, cbs, this);
    // The session keeps its own copy of the callback table, so the table can be freed at once.
    nghttp2_session_callbacks_del(cbs);
    // HTTP/2 requires a SETTINGS frame first from the client, even with no entries; nghttp2 puts
    // the connection preface before it.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return flush();
  }

  // Posts every body as its own stream at once; returns the statuses in
  // order (0 for a stream that ended without one). Empty on an I/O error.
  std::vector<int> post_all(const std::string& path, const std::vector<std::string>& bodies) {
    // Drops the results of an earlier call. An empty list of bodies skips the read loop and
    // returns an empty vector too, just as a failure does.
    streams_.clear();
    std::vector<std::int32_t> ids;
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    for (const std::string& body : bodies) {
      const nghttp2_nv headers[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", authority),
                                    nv(":path", path), nv("content-type", "application/json")};
      auto out = std::make_unique<Out>();
      // The body is borrowed, not copied, so the caller's vector must stay unchanged until this
      // call returns.
      out->body = &body;
      nghttp2_data_provider provider{};
      provider.source.ptr = out.get();
      provider.read_callback = read_body;
      const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
      if (id < 0) return fail("submit: " + std::string(nghttp2_strerror(id)));
      ids.push_back(id);
      // Moving the pointer leaves the heap object where it is, so the address already given to the
      // session stays valid.
      streams_[id].out = std::move(out);
    }
    std::size_t open = ids.size();
    std::vector<std::uint8_t> buf(65536);
    while (open > 0) {
      // Flushing before each read sends the requests first and later the window updates and
      // acknowledgements that parsing queued. Without it both sides could wait on each other.
      if (!flush()) return {};
      boost::system::error_code ec;
      const std::size_t n = stream_->read_some(boost::asio::buffer(buf), ec);
      if (ec) return fail("read: " + ec.message());
      if (const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n); rv < 0) {
        return fail("recv: " + std::string(nghttp2_strerror(static_cast<int>(rv))));
      }
      // Recounted from the flags the close callback set, because one read may close several
      // streams or none.
      open = 0;
      for (std::int32_t id : ids) open += streams_[id].closed ? 0 : 1;
    }
    std::vector<int> statuses;
    for (std::int32_t id : ids) statuses.push_back(streams_[id].status);
    return statuses;
  }

  // How the server ended the connection: reads (and answers, as the
  // session does) until the connection closes or `limit` passes.
  struct Ending {
    bool closed = false;                  // the connection ended within the limit
    // Empty means no GOAWAY came, which differs from one that carried error code 0.
    std::optional<std::uint32_t> goaway;  // the error code of a GOAWAY received first
    std::int32_t goaway_last_stream = 0;
  };
  Ending wait_for_close(std::chrono::milliseconds limit) {
    Ending e;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(65536);
    while (flush()) {
      // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling while
      // some are pending could wait out the limit for nothing.
      if (SSL_pending(stream_->native_handle()) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{stream_->next_layer().native_handle(), POLLIN, 0};
        // A timeout (0) and a poll error (-1) both leave `closed` false.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
      boost::system::error_code ec;
      const std::size_t n = stream_->read_some(boost::asio::buffer(buf), ec);
      // Any read error counts as the end of the connection, whether an orderly shutdown or a
      // reset.
      if (ec) {
        e.closed = true;
        break;
      }
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
    }
    // Copied from members, so a GOAWAY that arrived during an earlier post_all is reported as
    // well. If several came, the last one wins.
    e.goaway = goaway_;
    e.goaway_last_stream = goaway_last_stream_;
    return e;
  }

 private:
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = frame->goaway.error_code;
      self->goaway_last_stream_ = frame->goaway.last_stream_id;
    }
    return 0;
  }
  std::vector<int> fail(std::string why) {
    last_error_ = std::move(why);
    return {};
  }

  struct Out {
    const std::string* body = nullptr;
    std::size_t offset = 0;
  };
  struct Stream {
    std::unique_ptr<Out> out;
    int status = 0;
    bool closed = false;
  };

  // Borrows both strings; they must live until nghttp2_submit_request has copied them. The casts
  // are there because the struct's pointers are not const.
  static nghttp2_nv nv(const char* name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  // Keeps literals away from the string overload, which would build a temporary and leave the
  // header pointing into it after it died.
  static nghttp2_nv nv(const char* name, const char* value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
            NGHTTP2_NV_FLAG_NONE};
  }
  // Hands the session the next piece of a body. With 20000 bytes and a `length` of 16384, the
  // first call copies 16384 and the second 3616 and sets EOF. An empty body sets EOF on its first
  // call, with nothing copied.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* o = static_cast<Out*>(source->ptr);
    const std::size_t n = std::min(length, o->body->size() - o->offset);
    std::memcpy(buf, o->body->data() + o->offset, n);
    o->offset += n;
    if (o->offset == o->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    // Response headers other than :status are ignored. A later :status on the same stream replaces
    // an earlier one.
    if (frame->hd.type == NGHTTP2_HEADERS && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self->streams_[frame->hd.stream_id].status =
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  // Runs for a reset stream as well as a completed one, so a stream may be closed with its status
  // still 0.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<H2Client*>(user)->streams_[id].closed = true;
    return 0;
  }
  // Writes out all that the session has queued. The data pointer belongs to the session and lasts
  // until the next mem_send, so each chunk is fully written before the loop asks again; 0 means
  // nothing is left.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        last_error_ = "mem_send: " + std::string(nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) return true;
      boost::system::error_code ec;
      boost::asio::write(*stream_, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) {
        last_error_ = "write: " + ec.message();
        return false;
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  // Optional because it can be built only after ctx_ is configured. Declared after io_ and ctx_,
  // it is destroyed before them.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  nghttp2_session* session_ = nullptr;
  std::uint16_t port_ = 0;
  std::map<std::int32_t, Stream> streams_;
  std::string last_error_;
  std::optional<std::uint32_t> goaway_;
  std::int32_t goaway_last_stream_ = 0;

 public:
  const std::string& last_error() const { return last_error_; }
};

}  // namespace orvim::edge::testing
