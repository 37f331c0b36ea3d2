// The shared-instance RPC server on a Unix-domain socket (internal header:
// brings in Boost.Asio).
//
// The socket lives in a directory only its owner can enter (0700), the
// socket file itself is 0600, and an existing file at the path is replaced
// only when it is a socket owned by this user that nobody answers on (a
// stale socket of an earlier run). Connections are limited in number and
// must finish the exchange within a deadline.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "reticulum-std/rpc/rpc.hpp"

namespace orvim::reticulum::std_::rpc {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxRpcConnections = 16;
inline constexpr std::chrono::milliseconds kRpcDeadline{5000};

// Answers one request (the server calls it on its I/O thread).
using RpcHandler = std::function<Result<Bytes, RpcError>(const RpcRequest&, RpcEncoding)>;

// Makes the per-user directory for the shared-instance sockets (0700):
// `preferred` when given, else $XDG_RUNTIME_DIR/reticulum when that variable
// names a directory owned by this user, else `fallback`.
Result<std::filesystem::path, std::string> socket_directory(const std::optional<std::filesystem::path>& preferred,
                                                           const std::filesystem::path& fallback);

// Whether `path` fits a Unix socket address (the kernel's sun_path, with
// its terminating zero): "socket path too long: {path}" otherwise. Checked
// before any socket call, since the socket library throws on such a path.
Result<void, std::string> check_socket_path(const std::filesystem::path& path);

// Removes `path` only when it is a stale socket of ours; an error text when
// something else is there or a live server answers on it.
Result<void, std::string> clear_stale_socket(const std::filesystem::path& path);

class RpcServer : public std::enable_shared_from_this<RpcServer> {
 public:
  RpcServer(asio::io_context& io, SecretBytes authkey, RpcHandler handler);
  Result<void, std::string> listen(const std::filesystem::path& path);
  // Stops accepting (on the I/O thread); connections already accepted run to
  // their end. The socket file stays until the next listen on the path
  // replaces it as a stale socket.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  std::size_t active() const { return active_.load(); }

 private:
  void accept();
  asio::local::stream_protocol::acceptor acceptor_;
  SecretBytes authkey_;
  RpcHandler handler_;
  std::filesystem::path path_;
  std::atomic<std::size_t> active_{0};
};

}  // namespace orvim::reticulum::std_::rpc
