// TCP client and server interfaces (HDLC-framed packets over a stream).
// Internal header: it brings in Boost.Asio and is included only by the
// driver's and the interfaces' own sources.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/slot_table.hpp"
#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/descriptors.hpp"
#include "reticulum-std/interfaces/interface.hpp"
#include "reticulum-std/interfaces/stream_guard.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpClientConfig {
  std::string name;
  InterfaceId id = 0;
  tcp::endpoint target;
  std::chrono::milliseconds reconnect_interval{5000};
  std::chrono::milliseconds connect_timeout{5000};
  std::optional<std::uint64_t> max_reconnect_tries;
  std::size_t capacity = kDefaultTcpCapacity;
};

// TCP_NODELAY and keep-alive with a 5 s idle time; failures ignored.
void tune_tcp_socket(tcp::socket& s);

class TcpInterface;

// The slots of one TCP server's connections (I/O thread only): the table
// that decides who a newcomer displaces, and the connections it may name.
struct TcpSlots {
  explicit TcpSlots(SlotLimits limits) : table(limits) {}
  SlotTable table;
  std::map<SlotTable::Ticket, std::weak_ptr<TcpInterface>> held;
};

// One accepted connection's slot, ranked in three tiers, each by time, the
// lowest first to go:
//   0. not spoken yet: by accept time;
//   1. one burst of decodable frames: by the last one;
//   2. exchanging traffic (a decodable frame kEstablishedAfter or more after
//      its first): by the last one.
// So a newcomer displaces a silent connection before a quiet one, and a
// crowd that speaks once per connection, however often it reconnects,
// before a peer that keeps talking. Given back once, on release() or
// destruction.
class TcpSlot {
 public:
  TcpSlot() = default;
  TcpSlot(std::shared_ptr<TcpSlots> slots, SlotTable::Ticket ticket) : slots_(std::move(slots)), ticket_(ticket) {}
  TcpSlot(const TcpSlot&) = delete;
  TcpSlot& operator=(const TcpSlot&) = delete;
  TcpSlot(TcpSlot&& o) noexcept : slots_(std::move(o.slots_)), ticket_(o.ticket_), first_ms_(o.first_ms_) {}
  TcpSlot& operator=(TcpSlot&& o) noexcept {
    if (this != &o) {
      release();
      slots_ = std::move(o.slots_);
      ticket_ = o.ticket_;
      first_ms_ = o.first_ms_;
    }
    return *this;
  }
  static constexpr std::int64_t kEstablishedAfterMs = 250;
  ~TcpSlot() { release(); }
  // The peer sent a decodable frame now.
  void spoke();
  void release();

 private:
  std::shared_ptr<TcpSlots> slots_;
  SlotTable::Ticket ticket_ = 0;
  std::optional<std::int64_t> first_ms_;  // the first decodable frame
};

// The source a slot is counted under: the IPv4 address (also when mapped
// into IPv6), or the /64 prefix of an IPv6 address, which one host usually
// holds whole.
std::string slot_source(const asio::ip::address& a);

// Milliseconds of the steady clock, the time base of slot ranks.
std::int64_t slot_clock_ms();

// One HDLC-framed TCP stream interface: the client side (reconnects, keeps
// its queue across connections) or one accepted server connection.
//
// Each connection (and each attempt to make one) has its own generation;
// completions of an older generation are ignored, so a connection that
// fails in its read and its write at once is lost, counted and reported
// once.
//
// Frames may be handed over from any thread that holds the node lock. A
// frame that finds nothing queued before it is written at once, without
// blocking, on the thread that hands it over; whatever the socket does not
// take then goes out from the I/O thread, as do frames queued behind it.
// A thread other than the I/O thread with a LaterWrites scope open queues
// its frames instead and writes them once it has let the node lock go
// (write_later_frames); it writes without `wmu_` held, and meanwhile
// nothing else writes to the socket or closes it (`caller_writing_`).
// `wmu_` guards what the sending threads share with the I/O thread's
// handlers: the queue, the encode buffer, the socket's descriptor and the
// connection's state. It is taken after the node lock, never before.
class TcpInterface final : public RunningInterface, public std::enable_shared_from_this<TcpInterface> {
 public:
  // Server side: an accepted, connected socket holding `slot` among its
  // server's connections, closed when it completes no frame within
  // `idle_timeout` (stream_guard.hpp).
  TcpInterface(Info info, tcp::socket socket, std::size_t capacity, InterfaceSink& sink, TcpSlot slot = {},
               std::chrono::milliseconds idle_timeout = std::chrono::milliseconds{0});
  // Client side: not connected yet; call start().
  TcpInterface(Info info, asio::io_context& io, TcpClientConfig cfg, InterfaceSink& sink);

  void start();
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override;
  SendResult send_pieces(ByteSpan head, const SharedBytes& tail) override;
  bool sends_from_any_thread() const override { return true; }
  void write_later_frames() override;
  bool is_online() const override { return !stopped_; }
  // The driver lets go of the interface: logs what a dropped handle ends
  // and closes everything.
  void stop() override;
  bool connected() const { return connected_; }
  // Logs WARN "TCP interface {} closed: {}" and ends the connection.
  void drop_peer(const std::string& why) override;
  void note_decodable() override {
    RunningInterface::note_decodable();
    deadline_.frame_decoded();
    slot_.spoke();
  }
  // Closes the connection to make room for a newcomer, logging
  // DEBUG "TCP interface {} closed: {why}".
  void evict(const std::string& why);

 private:
  void connect();
  void on_connected();
  // wmu_ held, I/O thread: registers the connected socket with the reactor
  // again, for reads only; the error text when the socket is lost on the
  // way. A read waiting meanwhile ends cancelled.
  std::optional<std::string> register_for_reads_locked();
  void do_read();
  // wmu_ held: starts writing the next queued frame (I/O thread), or asks
  // the I/O thread to (any other thread).
  void do_write_locked();
  // wmu_ held, I/O thread: writes what the encode buffer holds.
  void continue_write_locked();
  // wmu_ held: the frame was written whole, or failed. Not the I/O thread:
  // the I/O thread ends the connection when the write failed.
  SendResult write_now_locked(ByteSpan frame);
  // The same for a frame held in pieces (a header and a shared part).
  SendResult write_now_locked(std::span<const ByteSpan> frame);
  // wmu_ held: the socket took `taken` bytes of the encoded first frame of
  // the queue; the I/O thread writes the rest.
  void write_rest_locked(ByteSpan encoded, std::size_t taken);
  // wmu_ held: a write failed with `err`; the frame is already dropped.
  void write_failed_locked(int err);
  // wmu_ held by `l`: returns once no other thread writes outside the lock,
  // before the socket is closed or replaced.
  void await_caller_write(std::unique_lock<std::mutex>& l);
  // The connection (or the attempt to make one) ended; `text` is the line
  // that says why, already logged when empty.
  void lost(const std::string& text, bool debug_line);
  // Closes the socket, the timer and the queue for good.
  void close_down();
  // Publishes the bytes held for the peer (TrafficStats::buffered_bytes)
  // after handing back the room of empty buffers: account_buffers for the
  // receiving side (I/O thread), account_writes_locked for the sending side
  // (wmu_ held).
  void account_buffers();
  void account_writes_locked();
  void publish_held();

  asio::io_context& io_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::optional<TcpClientConfig> client_;
  InterfaceSink& sink_;
  std::size_t capacity_;
  HdlcDeframer deframer_ = hdlc_deframer_new(kTcpHwMtu + kMaxIfacSize);
  std::mutex wmu_;
  Bytes wbuf_;              // what is left to write of the frame being written
  std::deque<Bytes> outq_;  // the frame being written first, when writing_
  std::size_t outq_bytes_ = 0;
  std::atomic<std::uint64_t> read_held_{0}, write_held_{0};
  TcpSlot slot_;
  std::chrono::milliseconds idle_timeout_{0};
  FrameDeadline deadline_;
  // Written by the I/O thread with wmu_ held; read there freely, and by
  // other threads with wmu_ held (stopped_ and connected_ at any time).
  std::uint64_t gen_ = 0;  // generation of the current connection or attempt
  bool writing_ = false;         // the I/O thread writes the queue's first frame
  bool caller_writing_ = false;  // another thread writes the queue's first frame, without wmu_
  bool close_waiting_ = false;   // and a thread waits to close the socket
  bool write_waited_ = false;    // the reactor wrote since the socket was registered: it may watch writability
  bool read_reregistered_ = false;  // the pending read wait was cancelled by a new registration
  std::condition_variable caller_wrote_;
  std::atomic<bool> connected_{false};
  bool connected_before_ = false;
  std::atomic<bool> stopped_{false};
  std::uint64_t attempts_ = 0;
  bool connect_timed_out_ = false;
};

// Accepts connections as interfaces of their own, up to the limits' number
// at once. A newcomer beyond it (or beyond its address's share, or into the
// reserve for new addresses) displaces the connection least worth keeping
// (TcpSlot): the first at WARN after a stretch without, then at DEBUG:
// "TCP server on {}: connection limit ({}) reached, closing {} for {}".
// Should no connection be evictable, the newcomer is refused with
// "TCP server on {}: connection limit ({}) reached, refusing {}".
// Descriptors count as room too: once fewer than descriptor_reserve() are
// left to the process, or an accept fails for want of one (the spare
// descriptor takes the pending connection), the server holds no more
// connections than it has and a newcomer displaces one by the same rule
// ("TCP server on {}: file descriptors low ({} of {} free), closing {} for
// {}"), so the node's own sockets still open and accepting never stalls.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  TcpServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink, std::size_t capacity,
            std::optional<IfacConfig> ifac, ConnectionLimits limits = kDefaultTcpLimits);
  // Binds and starts accepting; the error text on failure.
  std::optional<std::string> listen(const tcp::endpoint& ep);
  tcp::endpoint local_endpoint() const;
  void stop();
  // Connections open now (I/O thread).
  std::size_t open_connections() const { return slots_->table.size(); }
  // The slot limits in force, defaults filled in.
  const SlotLimits& slot_limits() const { return slots_->table.limits(); }

 private:
  void accept();
  // Holds an accepted connection as an interface when make_room lets it.
  // `peer` is the address the accept reported.
  void take(tcp::socket s, const tcp::endpoint& peer, bool out_of_descriptors);
  // After an accept failed for want of descriptors: takes the pending
  // connection with the spare descriptor and sheds it or an idle one.
  enum class Shed { taken, nothing_pending, no_spare };
  Shed shed_pending();
  // The process's descriptors now, or none when a recent look left enough
  // margin (or there is no limit).
  std::optional<DescriptorHeadroom> headroom_now();
  // Makes room for a newcomer from `source`; false when it must be refused.
  // Under descriptor `pressure` (its text for the log) the server holds no
  // more connections than now: the newcomer replaces one or is refused.
  bool make_room(const std::string& source, const std::string& peer_text, const std::optional<std::string>& pressure);
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  tcp::endpoint accept_peer_;  // filled by the pending accept
  std::atomic<std::uint64_t>& next_id_;
  InterfaceSink& sink_;
  std::size_t capacity_;
  std::optional<IfacConfig> ifac_;
  ConnectionLimits limits_;
  std::shared_ptr<TcpSlots> slots_;
  std::string listen_text_;
  SpareDescriptor spare_;
  std::size_t unchecked_accepts_ = 0;  // accepts left before the descriptors are counted again
  std::int64_t headroom_checked_ms_ = 0;
  bool crowded_ = false;  // a newcomer displaced or was refused since the last quiet accept
};

// The slot limits of `limits` with the defaults filled in.
SlotLimits tcp_slot_limits(const ConnectionLimits& limits);

// "1.2.3.4:5", "[::1]:5", "[fe80::1%4]:5" (a zone by its interface number).
std::string endpoint_text(const tcp::endpoint& ep);

}  // namespace orvim::reticulum::std_
