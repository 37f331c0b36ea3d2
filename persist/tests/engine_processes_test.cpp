// Engines of separate processes starting together on one SQLite file: the
// first open of a new file switches it to WAL and runs every migration, and
// the others must wait for that rather than fail or migrate it again.
// The processes are this test binary started again, running only the child
// case below with the file named in the environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "persist/engine/engine.hpp"

extern char** environ;

namespace orvim::persist::engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildDb = "ORVIM_TEST_CHILD_ENGINE_DB";
constexpr const char* kChildDataDir = "ORVIM_TEST_CHILD_ENGINE_DATA_DIR";

// Run in a child process only: opens an engine on the file and exits; the
// exit status and standard error tell the parent how it went.
TEST(EngineProcesses, ChildOpensTheEngine) {
  const char* db = std::getenv(kChildDb);
  const char* data_dir = std::getenv(kChildDataDir);
  if (db == nullptr || data_dir == nullptr) GTEST_SKIP() << "run by EngineProcesses.StartingTogether";
  EngineOptions o;
  o.dsn = std::string("sqlite://") + db;
  o.signing_key_id = "deploy-key";
  o.worker_threads = 1;
  const std::string dir = data_dir;
  o.env = [dir](std::string_view k) -> std::optional<std::string> {
    if (k == "ORVIM_DATA_DIR") return dir;
    return std::nullopt;
  };
  o.keyring_factory = [](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    return std::shared_ptr<keyring::HardwareSigner>();
  };
  auto e = Engine::open(o);
  if (!e) {
    std::fprintf(stderr, "engine open failed: %s\n", e.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }
  (void)e->close();
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  fs::path err;
};

Child start_child(const fs::path& db, const fs::path& data_dir, const fs::path& err) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDb) + "=" + db.string());
  env_text.push_back(std::string(kChildDataDir) + "=" + data_dir.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=EngineProcesses.ChildOpensTheEngine";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child c;
  c.err = err;
  if (::posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 2 to 4 engines start at once on a new file, 50 times; another round
// starts them on the file the first round left. None may fail.
TEST(EngineProcesses, StartingTogetherOnANewSqliteFileNeverFail) {
  if (std::getenv(kChildDb) != nullptr) GTEST_SKIP();
  const fs::path root = fs::temp_directory_path() / ("orvim-procs-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::mt19937 rng(12345);
  std::map<std::string, int> failures;  // error text -> count
  int rounds_failed = 0;
  for (int round = 0; round < 50; ++round) {
    const fs::path dir = root / std::to_string(round);
    fs::create_directories(dir);
    const fs::path db = dir / "node.db";
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int pass = 0; pass < (round == 0 ? 2 : 1); ++pass) {  // round 0 also reopens the file it made
      std::vector<Child> kids;
      for (int i = 0; i < n; ++i) kids.push_back(start_child(db, dir, dir / ("err" + std::to_string(i))));
      bool failed = false;
      for (const Child& k : kids) {
        ASSERT_GT(k.pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(k.pid, &status, 0), k.pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          failed = true;
          std::string text = read_text(k.err);
          if (auto at = text.find("engine open failed: "); at != std::string::npos) text = text.substr(at);
          ++failures[text.substr(0, text.find('\n'))];
        }
      }
      rounds_failed += failed ? 1 : 0;
    }
  }
  fs::remove_all(root);
  EXPECT_EQ(rounds_failed, 0);
  for (const auto& [text, count] : failures) ADD_FAILURE() << count << " x " << text;
}

}  // namespace
}  // namespace orvim::persist::engine
