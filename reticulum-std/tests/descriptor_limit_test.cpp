// A node whose process may open few descriptors (RLIMIT_NOFILE 48), facing a
// crowd of connections that never speak: the node keeps descriptors for its
// own sockets and sheds the crowd by its displacement rule, so an honest
// peer that connects after the crowd still hears the node's announce, and
// the node's control socket (the shared instance's RPC) still answers at
// once. The node runs in a child process with the low limit; the crowd, the
// honest peer and the control client run in the test's own process.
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

// The child: closes what it inherited, lowers its limit, runs a node with
// a TCP server, the shared instance and one announced destination, writes
// "{port} {rpc socket path}\n" to `out` and runs until `done` is closed.
[[noreturn]] void run_node_child(const std::filesystem::path& dir, int out, int done) {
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

}  // namespace
}  // namespace orvim::reticulum::std_
