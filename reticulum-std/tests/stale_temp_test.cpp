// Temporary files that an interrupted atomic write left in the storage
// directories are removed at storage start-up, and nothing else is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "reticulum-std/storage/file_storage.hpp"
#include "reticulum-std/storage/node_files.hpp"
#include "reticulum-std/tests/temp_dir.hpp"

namespace orvim::reticulum::std_ {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed before the function returns. Its
// modification time is the moment of the call, which makes it look fresh unless age() is applied
// afterwards.
void touch(const fs::path& p, std::string_view content = "partial") {
  std::ofstream(p) << content;
}

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would be aged itself,
// not its target.
void age(const fs::path& p) {
  struct timespec t[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Returns the pid of a child that has already ended. The wait matters: until it is reaped, an
// ended child is a zombie and its pid still exists.
pid_t dead_pid() {
  pid_t c = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test process, so the child
  // cannot print the parent's pending output again.
  if (c == 0) ::_exit(0);
  int st = 0;
  ::waitpid(c, &st, 0);
  return c;
}

TEST(StaleTempFiles, OnlyLeftoversOfGoneWritersAreRemoved) {
  TempDir tmp("rns-stale");
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "ratchets");
  fs::create_directories(dir / "ratchetkeys");
  const std::string nonce = "0123456789abcdef";
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  const fs::path outside = dir / "outside_target";
  touch(outside, "keep me");

  struct Case {
    fs::path path;
    bool removed;
    const char* why;
  };
  // The removable form is a base name, ".tmp.", a decimal pid, a dot and sixteen lower-case hex
  // digits. Each kept file below either breaks one part of that form or names this running
  // process.
  std::vector<Case> cases = {
      {dir / ("known_destinations.tmp." + dead + "." + nonce), true, "writer gone"},
      {dir / "ratchets" / ("00112233445566778899aabbccddeeff.tmp." + dead + "." + nonce), true, "in ratchets"},
      {dir / "ratchetkeys" / ("00112233445566778899aabbccddeeff.tmp." + dead + "." + nonce), true, "in ratchetkeys"},
      {dir / ("packet_hashlist.tmp.0." + nonce), true, "pid 0 never writes"},
      {dir / ("packet_hashlist.tmp.99999999." + nonce), true, "pid beyond the largest"},
      {dir / ("transport_identity.tmp." + self + "." + nonce), false, "this live process may still write it"},
      {dir / ("clock_floor.tmp." + self + "." + nonce), true, "older than its live writer: pid reused"},
      {dir / ("known_destinations.tmp." + dead + ".0123456789ABCDEF"), false, "upper-case nonce"},
      {dir / ("known_destinations.tmp." + dead + ".0123456789abcde"), false, "short nonce"},
      {dir / ("known_destinations.tmp." + dead), false, "no nonce"},
      {dir / "known_destinations.tmp", false, "another program's name"},
      {dir / ("known_destinations.temp." + dead + "." + nonce), false, "not .tmp"},
      {dir / (".tmp." + dead + "." + nonce), false, "no base name"},
  };
  for (const auto& c : cases) touch(c.path);
  // Must follow the loop above, since writing the file would set its time back to now.
  age(dir / ("clock_floor.tmp." + self + "." + nonce));
  // A symbolic link and a directory of the same pattern stay, and so does
  // what the link points at.
  const fs::path link = dir / ("evil.tmp." + dead + "." + nonce);
  fs::create_symlink(outside, link);
  const fs::path subdir = dir / ("sub.tmp." + dead + "." + nonce);
  fs::create_directory(subdir);
  // A file of another user stays (only root can make one).
  fs::path foreign;
  if (::geteuid() == 0) {
    foreign = dir / ("foreign.tmp." + dead + "." + nonce);
    touch(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  // Opening the storage is what runs the clean-up, so every file, link and directory checked next
  // has to exist by now.
  auto storage = FileStorage::open(dir);
  ASSERT_TRUE(storage) << storage.error();
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.why << ": " << c.path;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(subdir));
  if (!foreign.empty()) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  std::ifstream in(outside);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");

  // A symbolic link in place of a storage directory is not entered.
  fs::path elsewhere = dir / "elsewhere";
  // Created only after the storage was opened. The bait has a removable name and a dead writer, so
  // nothing but the link in its path can save it.
  fs::create_directory(elsewhere);
  const fs::path bait = elsewhere / ("x.tmp." + dead + "." + nonce);
  touch(bait);
  fs::create_directory_symlink(elsewhere, dir / "linked");
  // An empty result means that nothing was removed.
  EXPECT_TRUE(remove_stale_temp_files(dir / "linked").empty());
  EXPECT_TRUE(fs::exists(bait));
}

}  // namespace
}  // namespace orvim::reticulum::std_
