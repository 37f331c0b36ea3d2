/*
 * Serves RPC requests on a Unix-domain stream socket, one request per connection. `listen` clears
 * a leftover socket file, binds and starts the accept loop, which gives each admitted socket a
 * fresh random nonce and a `Conn`. The `Conn` feeds received bytes to its `RpcSession`, writes the
 * frames that returns, passes the finished request to the server's handler and closes once the
 * answer is written. Pending callbacks hold shared pointers to their `Conn` or server, so a
 * `shared_ptr` must own the server before `listen` is called.
 */
#include "reticulum-std/rpc/server.hpp"

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "reticulum-std/storage/node_files.hpp"

namespace orvim::reticulum::std_::rpc {

namespace {
constexpr std::string_view kTarget = "reticulum_std::rpc";

struct Conn : std::enable_shared_from_this<Conn> {
  asio::local::stream_protocol::socket sock;
  asio::steady_timer deadline;
  RpcSession session;
  RpcHandler& handler;
  std::atomic<std::size_t>& active;
  std::array<std::uint8_t, 512> rbuf{};
  Bytes wbuf;
  bool closing = false;
  bool failed = false;  // the connection's failure is logged already

  std::shared_ptr<void> keep;  // the server outlives its connections

  Conn(asio::local::stream_protocol::socket s, ByteSpan key, const std::array<std::uint8_t, 40>& nonce, RpcHandler& h,
       std::atomic<std::size_t>& a, std::shared_ptr<void> owner)
      : sock(std::move(s)), deadline(sock.get_executor()), session(key, nonce), handler(h), active(a), keep(std::move(owner)) {}
  // Gives back the slot that `accept` took with `fetch_add`. This body runs before the members are
  // destroyed, so `keep` still holds the server that owns the counter.
  ~Conn() { active.fetch_sub(1); }

  // The deadline is armed once and never extended, so it covers the handshake, the request and the
  // writing of the answer together.
  void start() {
    auto self = shared_from_this();
    deadline.expires_after(kRpcDeadline);
    deadline.async_wait([self](const boost::system::error_code& e) {
      if (!e) {
        ORVIM_LOG(Debug, kTarget, "RPC connection error: I/O error: deadline passed");
        self->close();
      }
    });
    write(session.challenge_frame(), false);
    read();
  }
  // The deadline, a read and a write can each end up here; `closing` makes later calls do nothing.
  // Cancelling the timer and closing the socket ends the pending operations, whose callbacks then
  // drop their shared pointers.
  void close() {
    if (closing) return;
    closing = true;
    boost::system::error_code ec;
    deadline.cancel();
    sock.close(ec);
  }
  void write(Bytes data, bool then_close) {
    auto self = shared_from_this();
    // The callback captures this buffer because `async_write` only refers to the bytes, which must
    // stay valid until it completes.
    auto buf = std::make_shared<Bytes>(std::move(data));
    asio::async_write(sock, asio::buffer(*buf), [self, buf, then_close](const boost::system::error_code& e, std::size_t) {
      // A write cut short by our own close, or one after a failure already
      // logged, is no new failure.
      if (e && !self->closing && !self->failed)
        ORVIM_LOG(Debug, kTarget, "RPC connection error: I/O error: " + e.message());
      if (e || then_close) self->close();
    });
  }
  // One read is pending at a time, since they share `rbuf`. The next one starts only when the
  // session has neither failed nor produced a request.
  void read() {
    auto self = shared_from_this();
    sock.async_read_some(asio::buffer(rbuf), [self](const boost::system::error_code& e, std::size_t n) {
      if (self->closing) return;
      if (e) {
        ORVIM_LOG(Debug, kTarget, "RPC connection error: I/O error: " + std::string(e == asio::error::eof ? "early eof" : e.message()));
        self->close();
        return;
      }
      auto step = self->session.feed(ByteSpan(self->rbuf.data(), n));
      if (step.error) {
        ORVIM_LOG(Debug, kTarget, "RPC connection error: " + step.error->message());
        // Set before the last write, so that a peer already gone does not cause a second log line
        // for the same failure.
        self->failed = true;
        self->write(std::move(step.out), true);
        return;
      }
      if (!step.out.empty()) self->write(std::move(step.out), false);
      if (step.request) {
        ORVIM_LOG(Debug, kTarget, "RPC request: " + step.request->first.debug() + " (" +
                                      std::string(encoding_name(step.request->second)) + ")");
        auto answer = self->handler(step.request->first, step.request->second);
        if (!answer) {
          ORVIM_LOG(Debug, kTarget, "RPC connection error: " + answer.error().message());
          self->close();
          return;
        }
        self->write(frame(*answer), true);
        return;
      }
      self->read();
    });
  }
};

}  // namespace

// A runtime directory open to group or others is passed over: 0700 & 077 is 0 and is taken, 0755 &
// 077 is 055 and leads to `fallback`. An empty variable counts as unset.
Result<std::filesystem::path, std::string> socket_directory(const std::optional<std::filesystem::path>& preferred,
                                                           const std::filesystem::path& fallback) {
  std::filesystem::path dir;
  if (preferred) {
    dir = *preferred;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    struct stat st{};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
      dir = std::filesystem::path(x) / "reticulum";
    else
      dir = fallback;
  } else {
    dir = fallback;
  }
  if (auto r = ensure_private_dir(dir); !r) return unexpected(r.error());
  // `lstat` does not follow links, so a symbolic link in place of the directory is refused even
  // when it points to a directory of this user.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return unexpected("socket directory " + dir.string() + " is not a directory of this user");
  return dir;
}

Result<void, std::string> check_socket_path(const std::filesystem::path& path) {
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return unexpected("socket path too long: " + path.string());
  return {};
}

Result<void, std::string> clear_stale_socket(const std::filesystem::path& path) {
  if (auto r = check_socket_path(path); !r) return r;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return unexpected("refusing to replace " + path.string() + ": not a socket of this user");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected("socket: cannot probe " + path.string());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Saved at once, since `close` may overwrite `errno`.
  int err = errno;
  ::close(fd);
  if (rc == 0) return unexpected("a server is already listening on " + p);
  // Only a refused connection shows that nobody listens on the socket file; after another error a
  // server may still be alive, so the file stays.
  if (err != ECONNREFUSED) return unexpected("cannot probe " + p + ": " + std::strerror(err));
  if (::unlink(p.c_str()) != 0) return unexpected("cannot remove stale socket " + p);
  return {};
}

RpcServer::RpcServer(asio::io_context& io, SecretBytes authkey, RpcHandler handler)
    : acceptor_(io), authkey_(std::move(authkey)), handler_(std::move(handler)) {}

Result<void, std::string> RpcServer::listen(const std::filesystem::path& path) {
  if (auto r = clear_stale_socket(path); !r) return r;
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint ep(path.string());
  acceptor_.open(ep.protocol(), ec);
  // Created inside a 0700 directory, so nobody else can reach it even in
  // the moment before the chmod below.
  if (!ec) acceptor_.bind(ep, ec);
  // Done before `listen`, because until then connections are refused and no client gets in under
  // the mode `bind` left.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return unexpected("RPC socket " + path.string() + ": " + ec.message());
  }
  path_ = path;
  accept();
  return {};
}

void RpcServer::accept() {
  auto self = shared_from_this();
  acceptor_.async_accept([self](const boost::system::error_code& e, asio::local::stream_protocol::socket s) {
    if (!self->acceptor_.is_open()) return;
    if (e) {
      ORVIM_LOG(Warn, kTarget, "RPC accept error: " + e.message());
      // A lasting error, such as having no file descriptors left, would fail again at once; the
      // pause keeps the loop from spinning.
      auto pause = std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), kAcceptRetryPause);
      pause->async_wait([self, pause](const boost::system::error_code&) {
        if (self->acceptor_.is_open()) self->accept();
      });
      return;
    } else if (self->active_.load() >= kMaxRpcConnections) {
      boost::system::error_code ec;
      s.close(ec);
    } else {
      std::array<std::uint8_t, 40> nonce{};
      if (os_random_fill(nonce)) {
        // Counted before the `Conn` exists, because its destructor subtracts one. Without a nonce
        // the socket is dropped as `s` goes out of scope.
        self->active_.fetch_add(1);
        std::make_shared<Conn>(std::move(s), self->authkey_.view(), nonce, self->handler_, self->active_, self)->start();
      }
    }
    self->accept();
  });
}

void RpcServer::stop() {
  boost::system::error_code ec;
  // The socket file stays: the next server start of this instance removes
  // it before binding.
  acceptor_.close(ec);
}

}  // namespace orvim::reticulum::std_::rpc
