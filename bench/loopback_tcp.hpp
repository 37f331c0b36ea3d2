// A connected TCP loopback pair (client -> accepted, Nagle off on both
// ends), kept for a whole run like the nodes' connection: the bare wire the
// floors of the mesh benchmarks send their packets over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvim::bench {

struct LoopbackPair {
  int out = -1, in = -1;
  LoopbackPair() {
    const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (srv < 0) return;
    if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(srv, 1) == 0 &&
        ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (out >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        in = ::accept(srv, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (in >= 0) ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
    }
    ::close(srv);
  }
  ~LoopbackPair() {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  bool ok() const { return out >= 0 && in >= 0; }
};

}  // namespace orvim::bench
