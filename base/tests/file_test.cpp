#include "base/file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvim {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvim-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWholeContentWithCallerMode) {
  const fs::path p = dir_ / "key.bin";
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_atomic(p, as_bytes("first content"), 0644));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(p), 0644u);  // the umask does not narrow the caller's mode
  ASSERT_TRUE(write_file_atomic(p, as_bytes("2nd"), 0600));
  EXPECT_EQ(read_file(p).value(), to_bytes("2nd"));
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_file_atomic(p, {}, 0600));
  EXPECT_TRUE(read_file(p).value().empty());
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FileTest, FailedWriteLeavesTargetAndNoTemporary) {
  // A directory in the final name's place makes the rename fail after the
  // data was written to the temporary file.
  const fs::path p = dir_ / "blocked";
  fs::create_directory(p);
  fs::create_directory(p / "child");
  auto r = write_file_atomic(p, as_bytes("data"), 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("rename"), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(entries(), 1u);
  // A missing directory fails at creation.
  auto missing = write_file_atomic(dir_ / "nope" / "x", as_bytes("data"), 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
}

TEST_F(FileTest, ReadFileErrorsAndLimit) {
  EXPECT_EQ(read_file(dir_ / "absent").error().kind, FileErrorKind::NotFound);
  EXPECT_EQ(read_file(dir_ / "absent").error().code(), "not_found");
  EXPECT_FALSE(read_file(dir_));  // a directory is not a file
  // A FIFO with no writer would block a plain open() forever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto fifo = read_file_secret(dir_ / "fifo", 64);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "read " + (dir_ / "fifo").string() + ": not a regular file");
  const fs::path p = dir_ / "f";
  Bytes big(100000, 0x5a);
  ASSERT_TRUE(write_file_atomic(p, big, 0600));
  EXPECT_EQ(read_file(p).value(), big);
  EXPECT_EQ(read_file(p, 100000).value(), big);
  EXPECT_EQ(read_file(p, 99999).error().kind, FileErrorKind::TooLarge);
  auto secret = read_file_secret(p, 100000);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), big.size());
}

TEST_F(FileTest, CreateDirectoryWithModeAndParents) {
  const fs::path p = dir_ / "a" / "b" / "c";
  const mode_t old_umask = ::umask(0022);
  ASSERT_TRUE(create_directory(p, 0700));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(p), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_TRUE(create_directory(p, 0700));  // existing is fine
  EXPECT_FALSE(create_directory(dir_ / "x" / "y", 0700, /*parents=*/false));
  ASSERT_TRUE(write_file_atomic(dir_ / "file", as_bytes("x"), 0600));
  EXPECT_EQ(create_directory(dir_ / "file", 0700).error().kind, FileErrorKind::AlreadyExists);
}

TEST_F(FileTest, LockExcludesOtherProcessUntilReleased) {
  const fs::path lock = dir_ / "store.lock";
  auto held = FileLock::acquire(lock, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_EQ(mode_of(lock), 0600u);
  // flock locks belong to the open file description, so a second open in
  // this process contends just as another process would.
  auto second = FileLock::acquire(lock, std::chrono::milliseconds(30));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileErrorKind::LockTimeout);
  EXPECT_FALSE(FileLock::acquire(lock, std::chrono::milliseconds(0), LockMode::Shared));

  // A child waits on the lock; the parent releases it within the wait.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto got = FileLock::acquire(lock, std::chrono::milliseconds(5000));
    _exit(got ? 0 : 1);
  }
  usleep(50 * 1000);
  held->release();
  EXPECT_FALSE(held->held());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto a = FileLock::acquire(lock, std::chrono::milliseconds(0), LockMode::Shared);
  auto b = FileLock::acquire(lock, std::chrono::milliseconds(0), LockMode::Shared);
  EXPECT_TRUE(a && b);  // shared holders coexist
}

}  // namespace
}  // namespace orvim
