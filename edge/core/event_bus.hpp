// The edge's fan-out of network events: bounded broadcast channels that
// producers publish into without waiting and subscribers read at their own
// pace. A subscriber that falls more than a channel's capacity behind loses
// the oldest events and learns how many it missed.
#pragma once

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/time.hpp"

namespace orvim::edge {

// What a subscriber's read gives: the next event, or how many it missed.
template <class T>
struct Received {
  std::optional<T> value;
  std::uint64_t lagged = 0;  // non-zero: events lost; the next read resumes
  bool closed = false;       // every sender is gone and nothing is left
};

template <class T>
class Broadcast {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> ring;
    std::uint64_t head = 0;  // events ever published
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    // Next event without waiting (value empty and lagged 0: nothing yet).
    Received<T> try_recv() {
      std::lock_guard lock(s_->mu);
      return take_locked();
    }
    // Waits up to `timeout` for an event.
    Received<T> recv_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_for(lock, timeout, [&] { return s_->closed || next_ < s_->head; });
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    Received<T> take_locked() {
      Received<T> out;
      const std::uint64_t cap = s_->ring.size();
      if (s_->head > cap && next_ < s_->head - cap) {
        out.lagged = s_->head - cap - next_;
        next_ = s_->head - cap;
        return out;
      }
      if (next_ < s_->head) {
        out.value = s_->ring[next_ & (cap - 1)];
        ++next_;
        return out;
      }
      out.closed = s_->closed;
      return out;
    }
    std::shared_ptr<State> s_;
    std::uint64_t next_;
  };

  // Capacity rounded up to a power of two (at least 1).
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<State>()) {
    s_->ring.resize(std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity));
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  std::size_t capacity() const { return s_->ring.size(); }
  void publish(T value) {
    std::lock_guard lock(s_->mu);
    // Receivers share the state and are made under this lock; with none, no
    // read can ever reach this slot (a receiver made later starts after it),
    // so the value is let go now rather than held, cold, until the ring
    // comes round: a verified envelope is kilobytes, and the ring a thousand.
    if (s_.use_count() > 1) s_->ring[s_->head & (s_->ring.size() - 1)] = std::move(value);
    ++s_->head;
    s_->cv.notify_all();
  }
  // Sees every event published after this call.
  Receiver subscribe() {
    std::lock_guard lock(s_->mu);
    return Receiver(s_, s_->head);
  }
  void close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

enum class EventSeverity : std::uint8_t { Info, Warning, Error };
std::string_view severity_text(EventSeverity s);  // "info", "warning", "error"

enum class NetworkEventKind : std::uint8_t {
  AnnounceReceived,
  AnnounceSent,
  PathDiscovered,
  PathLost,
  LinkEstablished,
  LinkDropped,
  TransportUp,
  TransportDown,
  KeyRotated,
  SignatureFailure,
  PolicyBlock,
  ResourcePressure,
  TrustShortCircuited,
  Lagged,
};
std::string_view kind_name(NetworkEventKind k);

struct NetworkEvent {
  UtcTime at;
  NetworkEventKind kind = NetworkEventKind::AnnounceReceived;
  EventSeverity severity = EventSeverity::Info;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> aspect;
  std::optional<Bytes> identity_hash;
  std::optional<Bytes> app_data;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
  std::optional<Bytes> link_id;
  std::optional<Bytes> destination_hash;
  std::optional<std::uint64_t> hops;
  std::optional<std::string> resource_kind;
  std::optional<double> measurement;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> lagged_count;

  static NetworkEvent transport_state(NetworkEventKind up_or_down, std::string transport_id, std::string message);
  static NetworkEvent resource_pressure(std::string resource_kind, std::string unit, double measurement,
                                        std::string message, EventSeverity severity);
};

class EventBus {
 public:
  explicit EventBus(std::size_t capacity)
      : announces_(capacity), links_(capacity), interfaces_(capacity), paths_(capacity), resources_(capacity),
        all_(capacity) {}

  // Each sends a copy on its category channel, then the event on `all`.
  void publish_announce(const NetworkEvent& e) { both(announces_, e); }
  void publish_link(const NetworkEvent& e) { both(links_, e); }
  void publish_interface(const NetworkEvent& e) { both(interfaces_, e); }
  void publish_path(const NetworkEvent& e) { both(paths_, e); }
  void publish_resource(const NetworkEvent& e) { both(resources_, e); }

  using Receiver = Broadcast<NetworkEvent>::Receiver;
  Receiver subscribe_announces() { return announces_.subscribe(); }
  Receiver subscribe_links() { return links_.subscribe(); }
  Receiver subscribe_interfaces() { return interfaces_.subscribe(); }
  Receiver subscribe_paths() { return paths_.subscribe(); }
  Receiver subscribe_resources() { return resources_.subscribe(); }
  Receiver subscribe_all() { return all_.subscribe(); }
  std::size_t capacity() const { return all_.capacity(); }

 private:
  void both(Broadcast<NetworkEvent>& ch, const NetworkEvent& e) {
    ch.publish(e);
    all_.publish(e);
  }
  Broadcast<NetworkEvent> announces_, links_, interfaces_, paths_, resources_, all_;
};

}  // namespace orvim::edge
