// Test helper: a plain loopback TCP socket that plays a remote peer,
// honest or not, without any of the node's code in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace orvim::reticulum::std_ {

class RawPeer {
 public:
  // Connects to 127.0.0.1:`port`, from the loopback address `from` when
  // given (any of 127.0.0.0/8 works on Linux); ok() tells whether it worked.
  explicit RawPeer(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) close();
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  RawPeer(RawPeer&& o) noexcept : fd_(o.fd_), eof_(o.eof_) { o.fd_ = -1; }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends all of `bytes` (the test's writes are small or the node reads).
  bool send(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what has arrived within `wait` (and nothing after a quiet spell
  // of `wait`); the byte count. Notes an end of stream or a reset.
  std::size_t drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::size_t total = 0;
    std::uint8_t buf[4096];
    while (fd_ >= 0 && !eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        eof_ = true;
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
  // Whether an end of stream or a reset was seen by an earlier read.
  bool ended() const { return eof_; }
  // True once the node has closed the connection, looking without waiting.
  bool closed_now() {
    drain();
    return eof_;
  }
  // Waits up to `first` for the first bytes, then reads on until a quiet
  // spell of `quiet`: what the node sends of its own accord, however late a
  // busy machine lets it start.
  std::size_t drain_when_ready(std::chrono::milliseconds first, std::chrono::milliseconds quiet) {
    if (fd_ < 0 || eof_) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(first.count())) <= 0) return 0;
    return drain(quiet);
  }
  // True once the node has closed the connection, waiting up to `wait`.
  bool closed_by_node(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!eof_ && std::chrono::steady_clock::now() < end) drain(std::chrono::milliseconds(20));
    return eof_;
  }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// An HDLC frame around `payload` (no byte of it may need escaping).
inline std::vector<std::uint8_t> plain_frame(std::vector<std::uint8_t> payload) {
  payload.insert(payload.begin(), 0x7E);
  payload.push_back(0x7E);
  return payload;
}

}  // namespace orvim::reticulum::std_
