// Durable delivery end to end between two edges in one process: the
// receiver's durable record on disk, one hand-over per durable message
// however many copies arrive and however old they are (within the durable
// lifetime), receipts sent again for copies of handled messages, and
// receipts that close only the queue entry they were made for.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge::testing {
namespace {

using persist::queue::OutboundStatus;

// --- the record on its own ------------------------------------------------------

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeliveryRecordFile, KeepsDeliveredIdsAcrossReopenButNotInFlightOnes) {
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  {
    auto r = *DeliveryRecord::open(path, 1000);
    EXPECT_EQ(r->claim("alice", "m1", 5000), DeliveryRecord::Claim::New);
    EXPECT_EQ(r->claim("alice", "m1", 5000), DeliveryRecord::Claim::InFlight);
    EXPECT_EQ(r->claim("alice", "m2", 5000), DeliveryRecord::Claim::New);
    EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::New);  // ids are per sender
    ASSERT_TRUE(r->complete("alice", "m1", 5000).has_value());
    ASSERT_TRUE(r->complete("bob", "m1", 1500).has_value());
    EXPECT_EQ(r->claim("alice", "m1", 5000), DeliveryRecord::Claim::Delivered);
    r->release("alice", "m2");
    EXPECT_EQ(r->claim("alice", "m2", 5000), DeliveryRecord::Claim::New);
    // alice/m2 is still in flight when the process goes away.
  }
  // A crash tore the last append: the whole lines before it still count.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "9999 616c", 9), 9);
    ::close(fd);
  }
  auto r = *DeliveryRecord::open(path, 1000);
  EXPECT_EQ(r->claim("alice", "m1", 5000), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(r->claim("alice", "m2", 5000), DeliveryRecord::Claim::New);  // never finished: handed over again
  EXPECT_EQ(r->delivered_count(), 2u);
  EXPECT_EQ(read_text(path).find("616c\n"), std::string::npos);  // the torn tail is gone
}

TEST(DeliveryRecordFile, ASendersNewerMessagesSupersedeItsOldEntriesWhichAreThenRefused) {
  // No clock is consulted: an entry goes only once a message of the same
  // sender with a horizon more than the span (1000) later was delivered, and
  // from then on a copy that old is refused rather than handed over again.
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  auto r = *DeliveryRecord::open(path, 1000);
  ASSERT_TRUE(r->complete("alice", "m1", 5000).has_value());
  ASSERT_TRUE(r->complete("bob", "m1", 1500).has_value());
  ASSERT_TRUE(r->complete("bob", "m2", 2500).has_value());  // exactly the span later: m1 stays
  EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::Delivered);
  ASSERT_TRUE(r->complete("bob", "m3", 2501).has_value());  // one more second: m1 goes
  EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(r->claim("bob", "m9", 1500), DeliveryRecord::Claim::Superseded);  // never seen, as old: refused too
  EXPECT_EQ(r->claim("bob", "m4", 1501), DeliveryRecord::Claim::New);         // above the floor: taken
  EXPECT_EQ(r->claim("carol", "m1", 1), DeliveryRecord::Claim::New);          // another sender's floor is its own
  EXPECT_EQ(r->claim("alice", "m1", 5000), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(r->delivered_count(), 3u);

  // The file is rewritten once it holds as many dropped lines as live ones.
  EXPECT_EQ(*r->compact(), 0u);  // 4 lines, 3 live
  ASSERT_TRUE(r->complete("alice", "m2", 7000).has_value());  // alice/m1 goes: 5 lines, 3 live
  EXPECT_EQ(*r->compact(), 0u);
  ASSERT_TRUE(r->complete("bob", "m5", 3600).has_value());  // bob/m2 and m3 go: 6 lines, 2 live
  EXPECT_EQ(*r->compact(), 4u);
  EXPECT_EQ(read_text(path),
            "orvim-delivered v1\n5000 616c696365 -\n7000 616c696365 6d32\n2501 626f62 -\n3600 626f62 6d35\n");

  // The floors come back with the file.
  r.reset();
  auto reopened = *DeliveryRecord::open(path, 1000);
  EXPECT_EQ(reopened->delivered_count(), 2u);
  EXPECT_EQ(reopened->claim("alice", "m1", 5000), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(reopened->claim("bob", "m3", 2501), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(reopened->claim("bob", "m5", 3600), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(reopened->claim("bob", "m6", 2600), DeliveryRecord::Claim::New);
}

TEST(DeliveryRecordFile, MessagesSignedAfterASendersClockCameBackFromFarAheadAreTaken) {
  // The sender's clock ran more than the span ahead (a message with horizon
  // 5000 arrived), then came back: what it signs from then on lies far below
  // its newest horizon, but above every entry the jump dropped, so the
  // record knows it was never handed over, and keeps it once it is. Copies
  // of a dropped entry are still refused, also after a restart that follows
  // the rewrite which removed its line.
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  auto r = *DeliveryRecord::open(path, 1000);
  ASSERT_TRUE(r->complete("bob", "m1", 1500).has_value());
  ASSERT_TRUE(r->complete("bob", "ahead", 5000).has_value());  // m1 goes
  EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(r->claim("bob", "old", 1400), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(r->claim("bob", "m2", 1600), DeliveryRecord::Claim::New);
  ASSERT_TRUE(r->complete("bob", "m2", 1600).has_value());
  ASSERT_TRUE(r->complete("bob", "m3", 1700).has_value());
  EXPECT_EQ(r->claim("bob", "m2", 1600), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(r->delivered_count(), 3u);

  // Reopened before any rewrite, m1's line is still there: it is answered.
  r.reset();
  r = *DeliveryRecord::open(path, 1000);
  EXPECT_EQ(r->claim("bob", "m1", 1500), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(r->claim("bob", "m2", 1600), DeliveryRecord::Claim::Delivered);
  // A later message drops m1 to m3 (more than the span below it), and the
  // file is rewritten without them: 5 lines, 2 live.
  ASSERT_TRUE(r->complete("bob", "m4", 2750).has_value());
  EXPECT_EQ(*r->compact(), 3u);
  r.reset();
  auto again = *DeliveryRecord::open(path, 1000);
  EXPECT_EQ(read_text(path), "orvim-delivered v1\n1700 626f62 -\n5000 626f62 6168656164\n2750 626f62 6d34\n");
  EXPECT_EQ(again->claim("bob", "m1", 1500), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(again->claim("bob", "m3", 1700), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(again->claim("bob", "ahead", 5000), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ(again->claim("bob", "m5", 1750), DeliveryRecord::Claim::New);

  // A file without floor lines, from before they were kept, had dropped
  // what lay more than the span below a sender's newest entry: still refused.
  const std::string older = tmp.file("older");
  {
    std::ofstream(older, std::ios::binary) << "orvim-delivered v1\n5000 626f62 6d32\n";
  }
  auto old_file = *DeliveryRecord::open(older, 1000);
  EXPECT_EQ(old_file->claim("bob", "m1", 3999), DeliveryRecord::Claim::Superseded);
  EXPECT_EQ(old_file->claim("bob", "m3", 4000), DeliveryRecord::Claim::New);
}

TEST(DeliveryRecordFile, AFileThatIsNotARecordIsRefused) {
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  std::ofstream(path) << "something else\n";
  auto r = DeliveryRecord::open(path, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "delivery record " + path + ": not a delivery record (header missing)");
  EXPECT_EQ(read_text(path), "something else\n");  // left as it was
}

// Every start and every compaction writes the record anew through a
// temporary file; a process killed meanwhile leaves that file behind, a
// whole copy of the record. Left there, one more piles up with each such
// crash. Only this record's leftovers of writers that are gone are removed.
TEST(DeliveryRecordFile, TemporaryCopiesLeftByAKilledWriterAreRemovedAtOpen) {
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string nonce = ".0123456789abcdef";
  struct Case {
    std::string path;
    bool removed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {path + ".tmp." + std::to_string(gone) + nonce, true, "its writer is gone"},
      {path + ".tmp." + std::to_string(::getpid()) + nonce, false, "its writer still runs"},
      {tmp.file("other.tmp." + std::to_string(gone) + nonce), false, "another file's"},
  };
  for (const auto& c : cases) std::ofstream(c.path) << "orvim-delivered v1\n";
  ASSERT_TRUE(DeliveryRecord::open(path, 1000).has_value());
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(c.path), c.removed) << c.why;
}

// A full disk cut an append short: the bytes that fitted stayed at the end
// of the file. Once there is room again, the next entry must not be glued
// onto them (one line that no longer reads, and a message handed over twice
// after a restart), and the entry refused while the disk was full must
// reach the file as well: by the next append, or by the periodic compaction
// when no further message comes. The file system is a four-page tmpfs the
// test mounts: it needs root, and skips without it.
TEST(DeliveryRecordFile, AnAppendCutShortByAFullDiskLeavesOnlyWholeLinesAndIsWrittenOnceThereIsRoom) {
  for (const bool heal_by_compaction : {false, true}) {
    SCOPED_TRACE(heal_by_compaction ? "healed by compaction" : "healed by the next append");
    TempDir tmp;
    const std::string disk = tmp.file("disk");
    std::filesystem::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
    }
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string filler = disk + "/filler";
    // Three pages taken, one left for the record: room enough, once the
    // filler goes, for the record and the copy its reopening writes.
    std::ofstream(filler, std::ios::binary) << std::string(3 * 4096, '\0');
    const std::string path = disk + "/delivered";
    auto r = *DeliveryRecord::open(path, 100000);
    // 25 bytes a line after the 19 of the header and the 15 of alice's floor
    // line: the page fills up in the middle of the 163rd line.
    std::vector<std::string> recorded;
    std::optional<DeliveryRecordError> refused;
    for (int i = 0; i < 1000 && !refused; ++i) {
      const std::string id = fmt::format("m{:03}", i);
      if (auto w = r->complete("alice", id, 5000 + i); w) {
        recorded.push_back(id);
      } else {
        refused = w.error();
        recorded.push_back(id);  // handed over all the same
      }
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->display(), "delivery record " + path + ": write: " + std::strerror(ENOSPC));
    EXPECT_EQ(recorded.size(), 163u);
    EXPECT_EQ((read_text(path).size() - 19 - 15) % 25, 0u);  // whole lines only

    std::filesystem::remove(filler);
    if (heal_by_compaction) {
      ASSERT_TRUE(r->compact().has_value());
    } else {
      ASSERT_TRUE(r->complete("alice", "after", 9000).has_value());
      recorded.push_back("after");
    }
    r.reset();
    auto reopened = DeliveryRecord::open(path, 100000);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    for (const auto& id : recorded) {
      EXPECT_EQ((*reopened)->claim("alice", id, 9000), DeliveryRecord::Claim::Delivered) << id;
    }
  }
}

// From here on this process cannot open a directory (EACCES), as when the
// record's folder lets its owner write but not list it: the atomic rewrite
// then renames its new file into place and fails only afterwards, syncing
// the folder.
bool refuse_directory_opens() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A compaction whose new file is in place but whose folder sync failed: the
// entries recorded after it must land in that new file, not in the old one
// the rename unlinked (they would be gone at the next start, and their
// messages handed over a second time).
TEST(DeliveryRecordFile, EntriesAfterACompactionThatFailedPastItsRenameAreKept) {
  TempDir tmp;
  const std::string path = tmp.file("delivered");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = DeliveryRecord::open(path, 10);
    if (!r) ::_exit(10);
    // m0 is dropped by m1: one dead line beside one live one, worth a rewrite.
    if (!(*r)->complete("alice", "m0", 100) || !(*r)->complete("alice", "m1", 200)) ::_exit(11);
    if (!refuse_directory_opens()) ::_exit(12);
    if ((*r)->compact()) ::_exit(13);  // the folder sync is refused
    if (!(*r)->complete("alice", "m2", 300)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "cannot install a seccomp filter here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 open, 11 complete, 13 compact succeeded, 14 last complete";
  auto r = DeliveryRecord::open(path, 10);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ((*r)->claim("alice", "m1", 200), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ((*r)->claim("alice", "m2", 300), DeliveryRecord::Claim::Delivered);
  EXPECT_EQ((*r)->claim("alice", "m0", 100), DeliveryRecord::Claim::Superseded);
}

// --- two edges ------------------------------------------------------------------

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_node(tmp.file("a.db"), s, s.a, 2, hub, config_of("a"));
    start_b();
  }
  void TearDown() override {
    for (Node* n : {&a, &b}) {
      if (n->edge) n->edge->stop();
    }
  }

  EdgeConfig config_of(const std::string& name) {
    EdgeConfig c;
    c.delivery_record_path = tmp.file(name + ".delivered");
    return c;
  }

  // B (again, after a restart: same store, same record file).
  void start_b() {
    if (b.edge) b.edge->stop();
    b.edge.reset();
    b = make_node(tmp.file("b.db"), s, s.b, 3, hub, config_of("b"));
    ASSERT_TRUE(b.edge);
    b.edge->register_handler(MessageType::InlineText, [this](const VerifiedEnvelope& v) -> Result<void, std::string> {
      std::lock_guard lock(mu);
      if (fail_handler) return unexpected(std::string("not now"));
      received.push_back(v.envelope.body);
      return {};
    });
  }

  std::size_t handled() {
    std::lock_guard lock(mu);
    return received.size();
  }

  // A durable envelope from A to B with the id `id`, sent `age_secs` ago.
  std::string durable_from_a(const std::string& id, std::int64_t age_secs, const std::string& text = "kept") {
    auto env = *a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{text, id}.to_json_value());
    env.sent_at.seconds -= age_secs;
    EXPECT_TRUE(sign_envelope(*identity_of(s.a, 2), env).has_value());
    return env.to_json_text();
  }

  Result<VerifiedEnvelope, EdgeError> deliver_to_b(const std::string& bytes) {
    return b.edge->dispatch_inbound(
        ListenerEvent{Bytes(bytes.begin(), bytes.end()), s.a.key_id, "loopback", utc_now()});
  }

  std::optional<persist::queue::OutboundRow> row_of(const std::string& id) { return *a.queue->outbound_status(id).run(); }

  bool status_is(const std::string& id, OutboundStatus st) {
    auto r = row_of(id);
    return r && r->status == st;
  }

  TempDir tmp;
  Signers s;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  Node a, b;
  std::mutex mu;
  std::vector<std::string> received;
  bool fail_handler = false;  // guarded by mu
};

TEST_F(Durable, CopiesOfOneMessageReachTheHandlerOnceAtAnyAgeWithinItsLifetime) {
  // Age of the copy (seconds; negative: signed by a clock ahead of B's) ->
  // accepted. The replay window is 300 s, the durable lifetime 86400 s: an
  // ephemeral text is refused past 300 s, a durable one only past
  // 86400 + 300 s, in either direction, so two clocks need not agree within
  // the window.
  struct Case {
    std::int64_t age;
    bool accepted;
  };
  const Case cases[] = {{0, true},      {301, true},      {86400, true},         {86400 + 299, true},
                        {-301, true},   {-600, true},     {-(86400 + 299), true}, {86400 + 301, false},
                        {-(86400 + 301), false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "age-" + std::to_string(n++);
    const std::string bytes = durable_from_a(id, c.age);
    const std::size_t before = handled();
    auto first = deliver_to_b(bytes);
    ASSERT_EQ(first.has_value(), c.accepted) << c.age << (first ? "" : first.error().display());
    if (!c.accepted) {
      // Refused for its time, with the signer and the offset B measured.
      EXPECT_EQ(first.error().display(),
                fmt::format("verify error: sent_at outside the accepted time: InlineText signed by {}: its clock is "
                            "86701 s {} this edge's, beyond the durable lifetime of 86700 s",
                            s.a.key_id, c.age > 0 ? "behind" : "ahead of"));
      continue;
    }
    // The same bytes again (a re-send, or a replay by a third party): not
    // refused, not handed over a second time.
    ASSERT_TRUE(deliver_to_b(bytes).has_value());
    EXPECT_EQ(handled(), before + 1) << c.age;
  }
  EXPECT_EQ(b.edge->metrics().durable_duplicates_total.at("answered"), 7u);
  EXPECT_EQ(b.edge->metrics().verify_failures_total.count("replay_detected"), 0u);

  // Ephemeral texts as old, or as far ahead, as the second and fifth cases
  // keep the window: refused for their time, counted as such.
  for (const std::int64_t age : {301, -301}) {
    auto old = *a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{"old"}.to_json_value());
    old.sent_at.seconds -= age;
    ASSERT_TRUE(sign_envelope(*identity_of(s.a, 2), old).has_value());
    auto refused = deliver_to_b(old.to_json_text());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().verify->kind, VerifyFailureKind::ClockOffset);
  }
  EXPECT_EQ(b.edge->metrics().verify_failures_total.at("clock_offset"), 4u);
}

TEST_F(Durable, ARestartedReceiverAnswersACopyWithoutHandingItOverAgain) {
  const std::string bytes = durable_from_a("m-restart", 10);
  ASSERT_TRUE(deliver_to_b(bytes).has_value());
  ASSERT_EQ(handled(), 1u);
  start_b();  // a new edge over the same record: the in-memory replay map is gone
  ASSERT_TRUE(deliver_to_b(bytes).has_value());
  EXPECT_EQ(handled(), 1u);
  EXPECT_EQ(b.edge->metrics().durable_duplicates_total.at("answered"), 1u);
  EXPECT_EQ(b.edge->delivery_record().delivered_count(), 1u);
}

TEST_F(Durable, AHandlerThatRefusesLeavesTheMessageForItsNextCopy) {
  const std::string bytes = durable_from_a("m-refused", 0);
  {
    std::lock_guard lock(mu);
    fail_handler = true;
  }
  EXPECT_EQ(deliver_to_b(bytes).error().display(), "handler error: not now");
  EXPECT_EQ(b.edge->delivery_record().in_flight_count(), 0u);
  {
    std::lock_guard lock(mu);
    fail_handler = false;
  }
  ASSERT_TRUE(deliver_to_b(bytes).has_value());
  EXPECT_EQ(handled(), 1u);
}

TEST_F(Durable, ALostReceiptHealsOnTheNextCopyAndEachReceiptClosesOnlyItsOwnEntry) {
  a.edge->start();
  // B drops its first receipt.
  b.edge->stop();
  b.edge.reset();
  EdgeConfig lossy = config_of("b");
  lossy.fault_drop_receipts = 1;
  b = make_node(tmp.file("b.db"), s, s.b, 3, hub, lossy);
  b.edge->register_handler(MessageType::InlineText, [this](const VerifiedEnvelope& v) -> Result<void, std::string> {
    std::lock_guard lock(mu);
    received.push_back(v.envelope.body);
    return {};
  });
  b.edge->start();
  ASSERT_TRUE(eventually([&] { return hub->find(s.b.key_id) && hub->find(s.a.key_id); }));

  // Two entries with the same text: their bodies (and digests) differ.
  auto first = *a.edge->send_durable_entry(s.b.key_id, "same text");
  auto second = *a.edge->send_durable_entry(s.b.key_id, "same text");
  EXPECT_NE(first.body_sha256, second.body_sha256);

  auto claimed = *a.queue->claim_pending_outbound(1, 30, "test").run();
  ASSERT_EQ(claimed.size(), 1u);
  const auto one = claimed[0];
  ASSERT_TRUE(*a.edge->deliver_durable_row(one, 5));
  ASSERT_TRUE(eventually([&] { return handled() == 1; }));
  EXPECT_TRUE(status_is(one.queue_id, OutboundStatus::AwaitingAck));  // its receipt was dropped

  // The re-send of the awaiting row: B answers from its record.
  auto awaiting = *row_of(one.queue_id);
  ASSERT_TRUE(a.edge->resend_awaiting_row(awaiting));
  ASSERT_TRUE(eventually([&] { return status_is(one.queue_id, OutboundStatus::Delivered); }));
  EXPECT_EQ(handled(), 1u);

  // That receipt, offered for the other entry, is refused and changes nothing.
  const Bytes receipt = *row_of(one.queue_id)->ack_envelope_bytes;
  auto other = *a.queue->claim_pending_outbound(1, 30, "test").run();
  ASSERT_EQ(other.size(), 1u);
  ASSERT_NE(other[0].queue_id, one.queue_id);
  ASSERT_TRUE(a.queue->mark_transport_delivered(other[0].queue_id, "loopback").run().has_value());
  auto refused = a.queue->mark_ack_received(other[0].queue_id, receipt).run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid argument: ack envelope: `in_reply_to` does not name queue_id " + other[0].queue_id);
  EXPECT_TRUE(status_is(other[0].queue_id, OutboundStatus::AwaitingAck));

  // Through the edge: a fresh receipt for the first entry (not a replay)
  // finds no entry awaiting one: it is what a receiver sends for each copy,
  // so it is taken, and closes nothing; the other entry still awaits its own.
  json::Value body = json::Value::object();
  body.set("body_sha256", json::Value::string(hex_encode(one.body_sha256)));
  body.set("envelope_sha256", json::Value::string(hex_encode(crypto::sha256(one.envelope_bytes))));
  const std::string again =
      b.edge->build_signed(MessageType::DeliveryAttestation, s.a.key_id, body, one.body_sha256)->to_json_text();
  auto r = a.edge->dispatch_inbound(ListenerEvent{Bytes(again.begin(), again.end()), s.b.key_id, "loopback", utc_now()});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(status_is(other[0].queue_id, OutboundStatus::AwaitingAck));
  EXPECT_TRUE(status_is(one.queue_id, OutboundStatus::Delivered));
}

TEST_F(Durable, AReceiptNamingAnotherEnvelopeIsRefused) {
  auto entry = *a.edge->send_durable_entry(s.b.key_id, "x");
  auto rows = *a.queue->claim_pending_outbound(1, 30, "test").run();
  ASSERT_TRUE(a.queue->mark_transport_delivered(rows.at(0).queue_id, "loopback").run().has_value());
  // Signed by B, naming the right body but an envelope A never queued.
  json::Value body = json::Value::object();
  body.set("body_sha256", json::Value::string(hex_encode(entry.body_sha256)));
  body.set("envelope_sha256", json::Value::string(std::string(64, '0')));
  auto receipt = *b.edge->build_signed(MessageType::DeliveryAttestation, s.a.key_id, body, entry.body_sha256);
  const std::string text = receipt.to_json_text();
  auto r = a.edge->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), s.b.key_id, "loopback", utc_now()});
  ASSERT_FALSE(r.has_value());
  const std::string held = hex_encode(crypto::sha256(rows.at(0).envelope_bytes));
  EXPECT_EQ(r.error().display(), "handler error: receipt refused: it names envelope " + std::string(64, '0') +
                                     ", not the envelope of queue entry " + entry.queue_id + " (" + held + ")");
  EXPECT_TRUE(status_is(entry.queue_id, OutboundStatus::AwaitingAck));
  // The queue refuses it as well, on its own.
  auto direct = a.queue->mark_ack_received(entry.queue_id, Bytes(text.begin(), text.end())).run();
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), "invalid argument: ack envelope: names envelope " + std::string(64, '0') +
                                          ", not the envelope of queue_id " + entry.queue_id);
}

// B's receipt for the queue entry `row`, as B's edge writes it, signed by a
// clock `ahead_secs` ahead of A's.
std::string receipt_from(Node& b, const Signers& s, const persist::queue::OutboundRow& row, std::int64_t ahead_secs) {
  auto answered = *EdgeEnvelope::from_json_text(row.envelope_bytes);
  json::Value body = json::Value::object();
  body.set("body_sha256", json::Value::string(hex_encode(row.body_sha256)));
  body.set("durable_id", json::Value::string(*durable_id_of(answered)));
  body.set("envelope_sha256", json::Value::string(hex_encode(crypto::sha256(row.envelope_bytes))));
  auto ack = *b.edge->build_signed(MessageType::DeliveryAttestation, s.a.key_id, body, row.body_sha256);
  ack.sent_at.seconds += ahead_secs;
  EXPECT_TRUE(sign_envelope(*identity_of(s.b, 3), ack).has_value());
  return ack.to_json_text();
}

TEST_F(Durable, AReceiptFromAClockFarOffClosesItsEntryOnceAndReachesNothingElse) {
  // How far B's clock is ahead of A's (seconds) -> the receipt closes its
  // entry. Within the durable lifetime (86400 s, plus the 300 s window)
  // either way it does; beyond, it is refused for its time.
  struct Case {
    std::int64_t ahead;
    bool closes;
  };
  const Case cases[] = {{0, true}, {600, true}, {-600, true}, {86400 + 299, true}, {-(86400 + 299), true},
                        {86400 + 301, false}, {-(86400 + 301), false}};
  int handed = 0;  // receipts a DeliveryAttestation handler was given
  a.edge->register_handler(MessageType::DeliveryAttestation, [&](const VerifiedEnvelope&) -> Result<void, std::string> {
    ++handed;
    return {};
  });
  for (const auto& c : cases) {
    auto entry = *a.edge->send_durable_entry(s.b.key_id, "receipt " + std::to_string(c.ahead));
    auto rows = *a.queue->claim_pending_outbound(1, 30, "test").run();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].queue_id, entry.queue_id);
    ASSERT_TRUE(a.queue->mark_transport_delivered(entry.queue_id, "loopback").run().has_value());
    const std::string receipt = receipt_from(b, s, *row_of(entry.queue_id), c.ahead);
    const auto to_a = [&] {
      return a.edge->dispatch_inbound(
          ListenerEvent{Bytes(receipt.begin(), receipt.end()), s.b.key_id, "loopback", utc_now()});
    };
    const int handed_before = handed;
    auto first = to_a();
    if (!c.closes) {
      ASSERT_FALSE(first.has_value()) << c.ahead;
      EXPECT_EQ(first.error().display(),
                fmt::format("verify error: sent_at outside the accepted time: DeliveryAttestation signed by {}: its "
                            "clock is 86701 s {} this edge's, beyond the replay window of 300 s",
                            s.b.key_id, c.ahead > 0 ? "ahead of" : "behind"));
      EXPECT_TRUE(status_is(entry.queue_id, OutboundStatus::AwaitingAck));
      continue;
    }
    ASSERT_TRUE(first.has_value()) << c.ahead << ": " << first.error().display();
    ASSERT_TRUE(status_is(entry.queue_id, OutboundStatus::Delivered)) << c.ahead;
    EXPECT_EQ(*row_of(entry.queue_id)->ack_envelope_bytes, Bytes(receipt.begin(), receipt.end()));
    // Only a receipt inside the window is an ordinary envelope that handlers
    // see; one admitted on the durable lifetime closes its entry and no more.
    EXPECT_EQ(handed - handed_before, c.ahead == 0 ? 1 : 0) << c.ahead;

    // The same receipt again changes nothing: inside the window it is a
    // replay; outside, it finds no entry awaiting it (the entry is closed)
    // and goes no further.
    const int handed_again = handed;
    auto again = to_a();
    if (c.ahead == 0) {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().display(), "verify error: replay detected within window");
    }
    EXPECT_EQ(handed, handed_again) << c.ahead;
    EXPECT_TRUE(status_is(entry.queue_id, OutboundStatus::Delivered));
    EXPECT_EQ(*row_of(entry.queue_id)->ack_envelope_bytes, Bytes(receipt.begin(), receipt.end()));
  }
  EXPECT_EQ(a.edge->metrics().verify_failures_total.at("clock_offset"), 2u);
}

}  // namespace
}  // namespace orvim::edge::testing
