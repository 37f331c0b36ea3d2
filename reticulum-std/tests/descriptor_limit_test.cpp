// A node whose process may open few descriptors (RLIMIT_NOFILE 48), facing a
// crowd of connections that never speak: the node keeps descriptors for its
// own sockets and sheds the crowd by its displacement rule, so an honest
// peer that connects after the crowd still hears the node's announce, and
// the node's control socket (the shared instance's RPC) still answers at
// once. The node runs in a child process with the low limit; the crowd, the
// honest peer and the control client run in the test's own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/tests/raw_peer.hpp"
#include "reticulum-std/tests/temp_dir.hpp"
#include "testing/sanitizer.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kDescriptorLimit = 48;
constexpr int kCrowd = 300;
constexpr int kHeldElsewhere = 16;

// The child: closes what it inherited, lowers its limit, runs a node with
// a TCP server, the shared instance and one announced destination, writes
// "{port} {rpc socket path}\n" to `out` and runs until `done` is closed.
[[noreturn]] void run_node_child(const std::filesystem::path& dir, int out, int done, int held_elsewhere = 0) {
  std::vector<int> inherited;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    inherited.push_back(std::atoi(e.path().filename().c_str()));
  }
  for (int fd : inherited) {
    if (fd > 2 && fd != out && fd != done) ::close(fd);
  }
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = kDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(2);
  // Descriptors the rest of a process holds (an edge's store and runtime):
  // the node has fewer to spend on connections.
  for (int i = 0; i < held_elsewhere; ++i) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(6);
  }
  ReticulumNodeBuilder b;
  b.storage_path = dir / "storage";
  b.socket_dir = dir / "sock";
  b.shared_instance = true;
  b.config = Config{};
  InterfaceConfig srv;
  srv.type = "TCPServerInterface";
  srv.listen_ip = "127.0.0.1";
  srv.listen_port = 0;
  b.interfaces = {srv};
  auto node = build_and_start(b);
  if (!node) ::_exit(3);
  auto id = Identity::from_private_key_bytes((*node)->identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "fdlimit", {"srv"});
  (*node)->with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
  const auto port = (*node)->tcp_server_port();
  const auto rpc = (*node)->rpc_socket_path();
  if (!port || !rpc) ::_exit(4);
  const std::string line = std::to_string(*port) + " " + rpc->string() + "\n";
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  char c;
  while (::read(done, &c, 1) > 0) {
  }
  (*node)->shutdown();
  ::_exit(0);
}

// Reads one line from `fd` within `wait`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds wait) {
  std::string s;
  const auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return s;
    s += c;
  }
  return std::nullopt;
}

// Connects to the unix socket at `path` and waits for the server's first
// bytes (the RPC challenge); how long that took, none past `wait`.
std::optional<std::chrono::milliseconds> control_answer_time(const std::string& path, std::chrono::milliseconds wait) {
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::optional<std::chrono::milliseconds> took;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }
  }
  ::close(fd);
  return took;
}

TEST(DescriptorLimit, IdleCrowdLeavesTheNodeItsOwnSocketsAndAnHonestPeer) {
#if ORVIM_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempDir dir("rns-fdlimit");
  int info[2], done[2];
  ASSERT_EQ(::pipe(info), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_node_child(dir.path, info[1], done[0]);
  ::close(info[1]);
  ::close(done[0]);
  struct Reap {
    pid_t pid;
    int done_fd;
    int status = -1;
    void operator()() {
      if (done_fd >= 0) ::close(std::exchange(done_fd, -1));
      if (pid > 0) ::waitpid(std::exchange(pid, 0), &status, 0);
    }
    ~Reap() { (*this)(); }
  } reap{child, done[1]};

  const auto line = read_line(info[0], 20s);
  ::close(info[0]);
  ASSERT_TRUE(line) << "the node did not start under the limit";
  const auto space = line->find(' ');
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(0, space)));
  const std::string rpc_path = line->substr(space + 1);
  ASSERT_TRUE(control_answer_time(rpc_path, 5s)) << "no answer from the control socket before the crowd";

  // The crowd: connections from 30 addresses that never send a byte, far
  // more than the node has descriptors for.
  std::list<RawPeer> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 30);
    crowd.emplace_back(port, from.c_str());
    ASSERT_TRUE(crowd.back().ok()) << i;
  }
  // The honest peer connects after all of them and hears the node's
  // announce (its route to the node's destination).
  const auto t0 = Clock::now();
  RawPeer honest(port, "127.0.0.77");
  ASSERT_TRUE(honest.ok());
  const std::size_t heard = honest.drain_when_ready(10s, 0ms);
  const auto honest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_GT(heard, 0u) << "the honest peer heard nothing within 10 s";
  EXPECT_LT(honest_ms, 5s) << honest_ms.count() << " ms";
  RecordProperty("honest_ms", static_cast<int>(honest_ms.count()));

  // The control socket still answers promptly with the crowd held.
  const auto control = control_answer_time(rpc_path, 10s);
  ASSERT_TRUE(control) << "the control socket did not answer within 10 s";
  EXPECT_LT(*control, 1s) << control->count() << " ms";
  RecordProperty("control_ms", static_cast<int>(control->count()));

  crowd.clear();
  reap();
  EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0) << reap.status;
}

// A DATA packet for a destination nobody holds: decodable, so a connection
// that sends it has spoken.
std::vector<std::uint8_t> data_packet_frame() {
  std::vector<std::uint8_t> packet{0x00, 0x00};
  packet.insert(packet.end(), 16, 0x11);  // destination hash
  packet.push_back(0x00);                 // context
  packet.insert(packet.end(), 16, 0x22);  // payload
  return plain_frame(std::move(packet));
}

// The node's child process, started and reaped as in the test above.
struct NodeChild {
  TempDir dir{"rns-fdlimit"};
  pid_t pid = -1;
  int done_fd = -1;
  int status = -1;
  std::uint16_t port = 0;
  std::string rpc_path;

  bool start(int held_elsewhere) {
    int info[2], done[2];
    if (::pipe(info) != 0 || ::pipe(done) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) run_node_child(dir.path, info[1], done[0], held_elsewhere);
    ::close(info[1]);
    ::close(done[0]);
    done_fd = done[1];
    const auto line = read_line(info[0], 20s);
    ::close(info[0]);
    if (!line) return false;
    const auto space = line->find(' ');
    port = static_cast<std::uint16_t>(std::stoi(line->substr(0, space)));
    rpc_path = line->substr(space + 1);
    return true;
  }
  void reap() {
    if (done_fd >= 0) ::close(std::exchange(done_fd, -1));
    if (pid > 0) ::waitpid(std::exchange(pid, 0), &status, 0);
  }
  ~NodeChild() { reap(); }
};

// Eight addresses keep connections coming: each connection sends one valid
// packet at once, and one that is cut is replaced at once. The node, short
// of descriptors, displaces connections to let newcomers in; an honest peer
// that connects into the flood and keeps talking must be let in (hear the
// node's announce) and kept, while the crowd churns its own slots.
TEST(DescriptorLimit, OnePacketReconnectsFromAFewAddressesCannotKeepAnHonestPeerOut) {
#if ORVIM_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  NodeChild node;
  ASSERT_TRUE(node.start(kHeldElsewhere)) << "the node did not start under the limit";
  const auto frame = data_packet_frame();
  std::list<RawPeer> crowd;
  std::size_t opened = 0;
  const auto flood = [&] {
    for (auto& p : crowd)
      if (p.closed_now()) p.close();
    crowd.remove_if([](const RawPeer& p) { return !p.ok(); });
    // One packet, and the connection goes: the oldest are closed by their
    // senders and replaced, eight a round.
    for (int i = 0; i < 8 && !crowd.empty(); ++i) crowd.pop_front();
    while (crowd.size() < 60) {
      const std::string from = "127.0.2." + std::to_string(1 + opened++ % 8);
      crowd.emplace_back(node.port, from.c_str());
      if (crowd.back().ok()) (void)crowd.back().send(frame);
    }
  };
  // The flood runs a while first: the node is short of descriptors and
  // displacing before the honest peer comes.
  for (const auto end = Clock::now() + 1s; Clock::now() < end;) {
    flood();
    std::this_thread::sleep_for(5ms);
  }
  const std::size_t before = opened;

  RawPeer honest(node.port, "127.0.0.77");
  ASSERT_TRUE(honest.ok());
  ASSERT_TRUE(honest.send(frame));
  std::size_t heard = 0;
  // A peer speaks when it has something to say: once a second here.
  auto next_frame = Clock::now() + 1s;
  for (const auto end = Clock::now() + 3s; Clock::now() < end && !honest.ended();) {
    flood();
    heard += honest.drain();
    if (Clock::now() >= next_frame) {
      (void)honest.send(frame);
      next_frame += 1s;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(opened - before, 60u) << "the crowd never had to reconnect";
  EXPECT_GT(heard, 0u) << "the honest peer heard nothing from the node";
  EXPECT_FALSE(honest.closed_now()) << "the honest peer was cut";
  const auto control = control_answer_time(node.rpc_path, 10s);
  ASSERT_TRUE(control) << "the control socket did not answer within 10 s";

  crowd.clear();
  node.reap();
  EXPECT_TRUE(WIFEXITED(node.status) && WEXITSTATUS(node.status) == 0) << node.status;
}

}  // namespace
}  // namespace orvim::reticulum::std_
