// The local shared-instance interface: HDLC-framed packets over a
// Unix-domain stream socket between the process that owns the node and the
// nodes of other processes of the same user. Internal header (Asio).
//
// The socket lives in the same per-user 0700 directory as the RPC socket,
// the socket file is 0600, and an existing file at its path is replaced
// only when it is a stale socket of this user.
#pragma once

#include <boost/asio.hpp>
#include <deque>
#include <filesystem>
#include <memory>

#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/interface.hpp"
#include "reticulum-std/interfaces/stream_guard.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

// "quendaril-rns-<instance>" (every "/" of the logical name made "-").
std::string local_socket_file_name(std::string_view logical_name);

// A connection of a local client holds `slot` among the server's
// connections; an unfinished frame must complete within `idle_timeout`. A
// client that stays silent is left alone: other processes of the user may
// only listen.
class LocalInterface final : public RunningInterface, public std::enable_shared_from_this<LocalInterface> {
 public:
  LocalInterface(Info info, local_stream::socket s, InterfaceSink& sink, std::size_t capacity,
                 ConnectionSlot slot = {}, std::chrono::milliseconds idle_timeout = std::chrono::milliseconds{0});
  void start();
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override;
  bool is_online() const override { return !stopped_; }
  void stop() override;  // the driver lets go: logs and closes
  // Logs WARN "Local interface {} closed: {}" and ends the connection.
  void drop_peer(const std::string& why) override;
  void note_decodable() override {
    RunningInterface::note_decodable();
    deadline_.frame_decoded();
  }

 private:
  void do_read();
  void do_write();
  void end(const std::string& why);
  void close_down();
  void account_buffers();
  local_stream::socket sock_;
  InterfaceSink& sink_;
  std::size_t capacity_;
  HdlcDeframer deframer_ = hdlc_deframer_new(kLocalHwMtu + kMaxIfacSize);
  std::array<std::uint8_t, 4096> rbuf_{};
  Bytes wbuf_;
  std::deque<Bytes> outq_;
  std::size_t outq_bytes_ = 0;
  ConnectionSlot slot_;
  std::chrono::milliseconds idle_timeout_{0};
  FrameDeadline deadline_;
  bool writing_ = false;
  bool stopped_ = false;
};

// Accepts local clients up to the limits' number at once; one beyond it is
// closed at once and logged ("Local server: connection limit ({}) reached,
// refusing a client", WARN for the first of a stretch, then DEBUG).
class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  LocalServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink, std::string instance,
              ConnectionLimits limits = kDefaultLocalLimits);
  // Removes a stale socket file at `path`, then binds and listens there.
  // On failure: the system's error text of the bind or listen as it
  // stands, or the stale-socket check's refusal.
  Result<void, std::string> listen(const std::filesystem::path& path);
  void stop();

 private:
  void accept();
  local_stream::acceptor acceptor_;
  std::atomic<std::uint64_t>& next_id_;
  InterfaceSink& sink_;
  std::string logical_;
  std::uint64_t clients_ = 0;
  ConnectionLimits limits_;
  std::shared_ptr<ConnectionGauge> gauge_;
  bool refusing_ = false;
};

// Connects to a shared instance's socket. On failure: the system's error
// text of the connect as it stands ("No such file or directory" when no
// instance serves there), or "socket path too long: {path}".
Result<std::shared_ptr<LocalInterface>, std::string> connect_local_client(asio::io_context& io, InterfaceId id,
                                                                          const std::string& instance,
                                                                          const std::filesystem::path& path,
                                                                          InterfaceSink& sink);

}  // namespace orvim::reticulum::std_
