// The C interface's scaffolding: buffer functions, value reading and the
// call frame's failure forms, the edge slot, foreign futures and the fixed
// symbols a binding checks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edge/capi/edge_slot.hpp"
#include "edge/capi/frame.hpp"
#include "edge/capi/futures.hpp"
#include "edge/capi/orvim.h"

#if defined(__SANITIZE_ADDRESS__)
// Both compilers need their own check: GCC defines __SANITIZE_ADDRESS__, while Clang answers
// through __has_feature. The inner #if is nested because a preprocessor without __has_feature
// could not parse the call on the same line as the defined() test. The macro leaves out the
// mallinfo2 readings below, as the sanitizer brings its own allocator.
#define ORVIM_CAPI_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIM_CAPI_TEST_SANITIZED 1
#endif
#endif

namespace orvim::edge::capi {
namespace {

// Starts from success and an empty error buffer, so whatever a test finds afterwards was written
// by the call under test. Assigning a fresh status over one that still holds an error text would
// lose that buffer, so take the text first.
OrvimCallStatus fresh_status() { return OrvimCallStatus{ORVIM_CALL_SUCCESS, empty_buffer()}; }

// Copies before it releases, since the returned string must outlive the buffer. The length bounds
// the copy, so zero bytes inside an encoded error survive. The buffer is used up afterwards: call
// this once for each buffer.
std::string take_text(OrvimByteBuffer& b) {
  std::string s(reinterpret_cast<const char*>(b.data), b.len);
  buffer_release(b);
  return s;
}

// The vector dies when this returns, so the result has to be a copy. Whoever receives the buffer
// must release it or hand it on.
OrvimByteBuffer from(std::vector<std::uint8_t> bytes) { return buffer_copy(bytes.data(), bytes.size()); }

// A foreign caller lays these records out by itself, so a moved field would make it read wrong
// bytes without any compile error. The figures assume 8-byte pointers: in the status, the code and
// its padding fill 8 bytes and the 24-byte buffer follows, which gives 32.
TEST(CapiLayout, RecordsHaveTheirBoundarySizesAndOffsets) {
  EXPECT_EQ(sizeof(OrvimByteBuffer), 24u);
  EXPECT_EQ(offsetof(OrvimByteBuffer, len), 8u);
  EXPECT_EQ(offsetof(OrvimByteBuffer, data), 16u);
  EXPECT_EQ(sizeof(OrvimByteView), 16u);
  EXPECT_EQ(offsetof(OrvimByteView, data), 8u);
  EXPECT_EQ(sizeof(OrvimCallStatus), 32u);
  EXPECT_EQ(offsetof(OrvimCallStatus, error_buf), 8u);
}

TEST(CapiBuffers, AllocFromBytesReserveAndFree) {
  auto st = fresh_status();
  // The new buffer comes back zero-filled with its length equal to its capacity, not with length
  // 0. The next step therefore lowers len by hand to make room.
  OrvimByteBuffer b = orvim_edge_buffer_alloc(5, &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(b.len, 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.data, b.data + 5), std::vector<std::uint8_t>(5, 0));

  // Room to spare: the same allocation comes back.
  b.len = 2;
  // The extra room counts from len, not from capacity: 2 + 3 = 5 just fits the capacity of 5, so
  // nothing has to move. With len still at 5 the same request would need 8.
  OrvimByteBuffer same = orvim_edge_buffer_reserve(b, 3, &st);
  EXPECT_EQ(same.data, b.data);
  EXPECT_EQ(same.capacity, 5u);
  // Growing keeps length and contents.
  same.data[0] = 7;
  // Needs 2 + 100 = 102 bytes, more than the 5 there are. Each reserve consumes its argument, so
  // of b, same and grown only the last is freed.
  OrvimByteBuffer grown = orvim_edge_buffer_reserve(same, 100, &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(grown.len, 2u);
  EXPECT_GE(grown.capacity, 102u);
  EXPECT_EQ(grown.data[0], 7);
  orvim_edge_buffer_free(grown, &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);

  // Zero is a valid size. The empty buffer can still go through free like any other, and that
  // leaves no error text behind.
  OrvimByteBuffer empty = orvim_edge_buffer_alloc(0, &st);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  orvim_edge_buffer_free(empty, &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(st.error_buf.capacity, 0u);

  const std::uint8_t raw[] = {1, 2, 3};
  // The view only lends its bytes: raw stays with the test, and the different address shows that
  // the library made its own copy.
  OrvimByteBuffer copy = orvim_edge_buffer_from_bytes(OrvimByteView{3, raw}, &st);
  EXPECT_EQ(copy.len, 3u);
  EXPECT_NE(copy.data, raw);
  EXPECT_EQ(std::memcmp(copy.data, raw, 3), 0);
  orvim_edge_buffer_free(copy, &st);
  // A null pointer is accepted when the length is 0. The next test shows the same null pointer
  // refused with a length of 4.
  OrvimByteBuffer none = orvim_edge_buffer_from_bytes(OrvimByteView{0, nullptr}, &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(none.len, 0u);
}

TEST(CapiBuffers, RefusalsAreUnexpectedFailuresThatNameTheFault) {
  const std::uint8_t raw[] = {1};
  // The calls differ in shape, so each is wrapped in a function that takes only the status. In the
  // first case 1 << 63 is one more than the largest signed 64-bit value.
  struct Case {
    const char* name;
    std::function<void(OrvimCallStatus*)> call;
    std::string text;
  } cases[] = {
      {"alloc too big", [](OrvimCallStatus* s) { orvim_edge_buffer_alloc(1ull << 63, s); }, "capacity overflow"},
      {"view null with length", [](OrvimCallStatus* s) { orvim_edge_buffer_from_bytes(OrvimByteView{4, nullptr}, s); },
       "bytes view has a null data pointer but a non-zero length"},
      {"view negative length", [&](OrvimCallStatus* s) { orvim_edge_buffer_from_bytes(OrvimByteView{-1, raw}, s); },
       "bytes length negative or overflowed"},
      {"free null with capacity", [](OrvimCallStatus* s) { orvim_edge_buffer_free(OrvimByteBuffer{8, 0, nullptr}, s); },
       "buffer has a null data pointer but a non-zero capacity"},
      {"free len over capacity",
       [&](OrvimCallStatus* s) { orvim_edge_buffer_free(OrvimByteBuffer{1, 2, const_cast<std::uint8_t*>(raw)}, s); },
       "buffer length 2 exceeds its capacity 1"},
      {"reserve overflow",
       [](OrvimCallStatus* s) {
         // The set-up allocation gets a status of its own, so that s can only hold what the
         // reserve reports.
         OrvimCallStatus ok = fresh_status();
         OrvimByteBuffer b = orvim_edge_buffer_alloc(4, &ok);
         // The buffer is the library's from the call on, refused or not.
         OrvimByteBuffer back = orvim_edge_buffer_reserve(b, kMaxBufferCapacity, s);
         // A null buffer comes back, so the caller holds nothing that it could release a second
         // time.
         EXPECT_EQ(back.data, nullptr);
       },
       "capacity overflow"},
  };
  for (auto& c : cases) {
    auto st = fresh_status();
    c.call(&st);
    EXPECT_EQ(st.code, ORVIM_CALL_UNEXPECTED_FAILURE) << c.name;
    EXPECT_EQ(take_text(st.error_buf), c.text) << c.name;
  }
}

// A reserve that fails releases the buffer it took: the caller may no longer
// use or release it, so a buffer kept would be lost. A 64 MiB buffer is
// mapped on its own, so its release shows in the allocator's mapped-bytes
// figure (the sanitizer build's leak check sees a lost one by itself).
TEST(CapiBuffers, AReserveThatFailsReleasesTheBufferItTook) {
  // 64 MiB lies above 32 MiB, the highest value to which glibc raises its mmap threshold by itself
  // on 64-bit systems. Earlier frees in the process therefore cannot turn this into an ordinary
  // heap block, which the mapped-bytes figure would miss.
  constexpr std::uint64_t kBig = 64ull << 20;
  auto st = fresh_status();
  OrvimByteBuffer b = orvim_edge_buffer_alloc(kBig, &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
#ifndef ORVIM_CAPI_TEST_SANITIZED
  // Read after the allocation, so the figure already includes the 64 MiB that the failing reserve
  // must give back.
  const std::size_t mapped_before = mallinfo2().hblkhd;
#endif
  // The length is kBig, so the total asked for is kBig + (kMaxBufferCapacity - kBig + 1), one byte
  // above the limit. That makes it the smallest request that must be refused for this buffer.
  OrvimByteBuffer back = orvim_edge_buffer_reserve(b, kMaxBufferCapacity - kBig + 1, &st);
  EXPECT_EQ(st.code, ORVIM_CALL_UNEXPECTED_FAILURE);
  EXPECT_EQ(take_text(st.error_buf), "capacity overflow");
  EXPECT_EQ(back.data, nullptr);
  EXPECT_EQ(back.capacity, 0u);
#ifndef ORVIM_CAPI_TEST_SANITIZED
  // Adding kBig on the left avoids a subtraction of unsigned values that could wrap. The check
  // passes only if at least 64 MiB of mapped memory went away.
  EXPECT_LE(mallinfo2().hblkhd + kBig, mapped_before);
#endif
}

// An operation body that reads one optional text from a buffer argument,
// as the generated operations do.
CallResult<OrvimByteBuffer> lift_optional_text(OrvimByteBuffer arg) {
  // Takes charge of the argument before the first read, because none of the early returns below
  // releases it and neither does the test that passes it in.
  OwnedBuffer owned(arg);
  BufferReader r(owned.data(), owned.size());
  // The tag is one byte: 0 for absent, 1 for present, anything else an error. An empty buffer
  // fails here too, with "0 < 1".
  auto tag = r.option_tag();
  if (!tag) return std::unexpected(fail_argument("alias", tag.error()));
  // The two notations keep an absent text apart from a present but empty one, which comes out as
  // "[]".
  std::string value = "<absent>";
  if (*tag) {
    auto t = r.text();
    if (!t) return std::unexpected(fail_argument("alias", t.error()));
    value = "[" + *t + "]";
  }
  // Must follow the last read, as it refuses whatever is left over. For {0, 9, 9, 9} the tag takes
  // one byte and the remaining three are reported as junk.
  if (auto done = r.finish(); !done) return std::unexpected(fail_argument("alias", done.error()));
  return buffer_copy(value);
}

// A present text is the tag 1, a big-endian 32-bit length and the bytes. In "short text" the
// length says 10 and 4 bytes follow, hence "4 < 10"; in "negative length" the first length byte
// 0x80 sets the sign bit. The UTF-8 cases tell a sequence that is cut off (E2 82) from one broken
// by a wrong byte (C3 28), and the index counts from the start of the text, not of the buffer.
TEST(CapiFrame, ReadingFailuresNameTheArgument) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> arg;
    int code;
    // Holds the returned text when the code is success, and the error text otherwise.
    std::string out;
  } cases[] = {
      {"absent", {0}, ORVIM_CALL_SUCCESS, "<absent>"},
      {"present empty", {1, 0, 0, 0, 0}, ORVIM_CALL_SUCCESS, "[]"},
      {"present", {1, 0, 0, 0, 2, 'h', 'i'}, ORVIM_CALL_SUCCESS, "[hi]"},
      {"bad tag", {2}, ORVIM_CALL_UNEXPECTED_FAILURE, "Failed to convert arg 'alias':\nunexpected tag byte for Option"},
      {"empty buffer", {}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\nnot enough bytes remaining in buffer (0 < 1)"},
      {"junk", {0, 9, 9, 9}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\njunk data left in buffer after lifting (count: 3)"},
      {"negative length", {1, 0x80, 0, 0, 0}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\nout of range integral type conversion attempted"},
      {"short text", {1, 0, 0, 0, 10, 'a', 'b', 'c', 'd'}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\nnot enough bytes remaining in buffer (4 < 10)"},
      {"bad utf-8", {1, 0, 0, 0, 3, 'a', 0xC3, 0x28}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\ninvalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", {1, 0, 0, 0, 3, 'a', 0xE2, 0x82}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\nincomplete utf-8 byte sequence from index 1"},
      {"surrogate", {1, 0, 0, 0, 3, 0xED, 0xA0, 0x80}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\ninvalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", {1, 0, 0, 0, 4, 0xF0, 0x9F, 0x98, 0x41}, ORVIM_CALL_UNEXPECTED_FAILURE,
       "Failed to convert arg 'alias':\ninvalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (auto& c : cases) {
    auto st = fresh_status();
    // Every case needs a new buffer, since the body consumes the one it is given.
    OrvimByteBuffer arg = from(c.arg);
    OrvimByteBuffer out = call_frame(&st, [&] { return lift_optional_text(arg); });
    // Stops the test on a mismatch, because the code decides which of the two buffers holds the
    // text to take.
    ASSERT_EQ(st.code, c.code) << c.name;
    if (c.code == ORVIM_CALL_SUCCESS) {
      EXPECT_EQ(st.error_buf.capacity, 0u) << c.name;
      EXPECT_EQ(take_text(out), c.out) << c.name;
    } else {
      EXPECT_EQ(out.data, nullptr) << c.name;
      EXPECT_EQ(take_text(st.error_buf), c.out) << c.name;
    }
  }
}

TEST(CapiFrame, ErrorsAndFaultsBecomeStatuses) {
  auto st = fresh_status();
  // A failure returned by the body is a declared error and gets its own code, with the error
  // encoded in the buffer. An exception, further down, becomes an unexpected failure with plain
  // text instead.
  std::int64_t v = call_frame(&st, []() -> CallResult<std::int64_t> { return std::unexpected(fail(EdgeFfiError::NotInitialized)); });
  EXPECT_EQ(v, 0);
  ASSERT_EQ(st.code, ORVIM_CALL_ERROR);
  // 00 00 00 01, 00 00 00 3B, then the 59 bytes of the message.
  ASSERT_EQ(st.error_buf.len, 67u);
  const std::vector<std::uint8_t> head(st.error_buf.data, st.error_buf.data + 8);
  // The layout is a 32-bit variant number, a 32-bit length and the text: 4 + 4 + 59 = 67 bytes,
  // and 0x3B is 59.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0x3B}));
  EXPECT_EQ(take_text(st.error_buf).substr(8), "edge runtime not initialized (call init_edge_runtime first)");

  OrvimByteBuffer nf = lower_edge_ffi_error(EdgeFfiError::NotFound);
  // The length 17 (4 + 4 + 9) has to be given, or the string would end at its first zero byte. The
  // escape \x09 stops where it should only because 'n' is not a hexadecimal digit.
  EXPECT_EQ(take_text(nf), std::string("\0\0\0\3\0\0\0\x09not found", 17));

  st = fresh_status();
  call_frame(&st, []() -> CallResult<void> { throw std::runtime_error("boom"); });
  EXPECT_EQ(st.code, ORVIM_CALL_UNEXPECTED_FAILURE);
  EXPECT_EQ(take_text(st.error_buf), "boom");
  st = fresh_status();
  // A thrown value that is no std::exception has no what() to report, so a fixed text stands in
  // for it.
  call_frame(&st, []() -> CallResult<void> { throw 42; });
  EXPECT_EQ(take_text(st.error_buf), "Unknown panic!");
}

TEST(CapiEdgeSlot, EmptyLiveStaleAndReplaced) {
  // The slot starts empty in this process: no edge was installed yet.
  auto before = current_edge();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().error, EdgeFfiError::NotInitialized);

  // The slot holds any Edge by weak reference; a type-erased stand-in shows
  // the lifetimes without starting a node.
  auto first = std::shared_ptr<Edge>(reinterpret_cast<Edge*>(new int(1)), [](Edge* e) { delete reinterpret_cast<int*>(e); });
  install_edge_slot(first);
  auto got = current_edge();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), first.get());

  // The deleter casts back to int, since the default one would run Edge's destructor on memory
  // that holds no Edge. These pointers may be compared and counted but not dereferenced.
  auto second = std::shared_ptr<Edge>(reinterpret_cast<Edge*>(new int(2)), [](Edge* e) { delete reinterpret_cast<int*>(e); });
  install_edge_slot(second);
  EXPECT_EQ(current_edge()->get(), second.get());
  // A call that took the first edge keeps it alive after its owner lets go.
  std::weak_ptr<Edge> first_weak = first;
  // From here the strong reference inside got is the only one left, which is what a running call
  // would hold.
  first.reset();
  EXPECT_FALSE(first_weak.expired());
  got->reset();
  EXPECT_TRUE(first_weak.expired());

  second.reset();
  // The second edge had no other owner, so the slot's weak reference has expired. Callers see the
  // same error as if nothing had ever been installed.
  auto stale = current_edge();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().error, EdgeFfiError::NotInitialized);
}

// Continuation calls recorded by callback data.
std::vector<std::pair<std::uint64_t, int>>* g_calls = nullptr;
// The continuation is a plain C function pointer and cannot capture anything, so it finds the
// running test's list through g_calls.
void record(std::uint64_t data, std::int8_t code) { g_calls->emplace_back(data, code); }

// GoogleTest builds a new fixture object for each test, so calls starts empty. The global pointer
// is set only while that vector exists; a continuation called outside that time would go through a
// null pointer.
struct CapiFuture : ::testing::Test {
  std::vector<std::pair<std::uint64_t, int>> calls;
  void SetUp() override { g_calls = &calls; }
  void TearDown() override { g_calls = nullptr; }
};

// Work that finishes on its `steps`-th advance, keeping the waker it was given.
struct Scripted {
  int steps;
  // Empty until the first advance, so a test must poll once before it uses the waker. The shared
  // pointers let the test look at this state after the work has moved into the future and even
  // after the future is freed.
  std::shared_ptr<std::optional<Waker>> waker = std::make_shared<std::optional<Waker>>();
  std::shared_ptr<int> advanced = std::make_shared<int>(0);
  FutureWork<std::uint32_t> work(std::uint32_t value) {
    return [steps = steps, waker = waker, advanced = advanced, value](const Waker& w) -> std::optional<FutureOutcome<std::uint32_t>> {
      *waker = w;
      // Counts first and compares afterwards: with steps = 2 the first advance is pending and the
      // second gives the value.
      if (++*advanced >= steps) return FutureOutcome<std::uint32_t>(value);
      return std::nullopt;
    };
  }
};

TEST_F(CapiFuture, PollWakeCompleteFree) {
  Scripted s{2};
  OrvimFutureHandle h = make_future<std::uint32_t>(s.work(77));
  orvim_edge_future_poll_u32(h, record, 1);
  EXPECT_TRUE(calls.empty());  // pending: the continuation is stored
  (*s.waker)->wake();
  // A wake does not run the work. It only tells the host to poll again, and the next poll makes
  // the second advance, which finishes.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::uint64_t{1}, int{ORVIM_POLL_AGAIN}));
  orvim_edge_future_poll_u32(h, record, 2);
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{2}, int{ORVIM_POLL_READY}));
  auto st = fresh_status();
  EXPECT_EQ(orvim_edge_future_complete_u32(h, &st), 77u);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  // A poll after complete is Ready at once; a second complete is Cancelled.
  orvim_edge_future_poll_u32(h, record, 3);
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{3}, int{ORVIM_POLL_READY}));
  EXPECT_EQ(orvim_edge_future_complete_u32(h, &st), 0u);
  EXPECT_EQ(st.code, ORVIM_CALL_CANCELLED);
  std::weak_ptr<int> alive = s.advanced;
  orvim_edge_future_free_u32(h);
}

// Ten steps are more than these polls can use up, so the work stays pending throughout. Each of
// the four continuations is called once: 1 by the wake, 2 at once, 3 when 4 takes its place, and 4
// by free.
TEST_F(CapiFuture, WakeBetweenPollsAndDoublePoll) {
  Scripted s{10};
  OrvimFutureHandle h = make_future<std::uint32_t>(s.work(1));
  orvim_edge_future_poll_u32(h, record, 1);
  (*s.waker)->wake();                          // calls 1 with PollAgain
  (*s.waker)->wake();                          // nothing stored: slot Woken
  orvim_edge_future_poll_u32(h, record, 2);    // Woken: PollAgain at once
  orvim_edge_future_poll_u32(h, record, 3);    // stored
  orvim_edge_future_poll_u32(h, record, 4);    // 3 told Ready, 4 stored
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, int>>{
                       {1, ORVIM_POLL_AGAIN}, {2, ORVIM_POLL_AGAIN}, {3, ORVIM_POLL_READY}}));
  // Free with a stored continuation calls it with Ready before the work goes.
  orvim_edge_future_free_u32(h);
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{4}, int{ORVIM_POLL_READY}));
}

TEST_F(CapiFuture, CancelKeepsAFinishedResultAndAbandonsPendingWork) {
  Scripted done{1};
  OrvimFutureHandle h = make_future<std::uint32_t>(done.work(5));
  orvim_edge_future_poll_u32(h, record, 1);
  orvim_edge_future_cancel_u32(h);
  auto st = fresh_status();
  EXPECT_EQ(orvim_edge_future_complete_u32(h, &st), 5u);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  orvim_edge_future_free_u32(h);

  Scripted pending{100};
  h = make_future<std::uint32_t>(pending.work(5));
  orvim_edge_future_cancel_buffer(h);  // any of the twelve names
  // Read after the cancel and before the poll, so any advance that the poll made would show as a
  // difference.
  const int before = *pending.advanced;
  orvim_edge_future_poll_u32(h, record, 9);
  EXPECT_EQ(*pending.advanced, before);  // not advanced after cancel
  // A cancelled future still reports Ready, which sends the host on to complete, and only there
  // does it learn of the cancellation.
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{9}, int{ORVIM_POLL_READY}));
  EXPECT_EQ(orvim_edge_future_complete_u32(h, &st), 0u);
  EXPECT_EQ(st.code, ORVIM_CALL_CANCELLED);
  orvim_edge_future_free_u32(h);
}

TEST_F(CapiFuture, FailedBufferFutureAndTokenOutlivingFree) {
  OrvimFutureHandle h = make_future<OrvimByteBuffer>(
      [](const Waker&) -> std::optional<FutureOutcome<OrvimByteBuffer>> { return std::unexpected(fail(EdgeFfiError::NotFound)); });
  orvim_edge_future_poll_buffer(h, record, 1);
  auto st = fresh_status();
  OrvimByteBuffer out = orvim_edge_future_complete_buffer(h, &st);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(st.code, ORVIM_CALL_ERROR);
  EXPECT_EQ(take_text(st.error_buf).substr(8), "not found");
  orvim_edge_future_free_buffer(h);

  // A finished buffer result never collected is released with the handle
  // (ASan reports a leak otherwise); a waker kept by the work outlives free.
  Scripted s{100};
  h = make_future<std::uint32_t>(s.work(3));
  orvim_edge_future_poll_u32(h, record, 1);
  orvim_edge_future_free_u32(h);
  (*s.waker)->wake();  // the object is still there for the token
  OrvimFutureHandle b = make_future<OrvimByteBuffer>(
      [](const Waker&) -> std::optional<FutureOutcome<OrvimByteBuffer>> { return buffer_copy("kept"); });
  // This poll finishes the work, so the future now holds a buffer. No complete follows, which
  // leaves its release to free.
  orvim_edge_future_poll_buffer(b, record, 2);
  orvim_edge_future_free_buffer(b);
}

TEST_F(CapiFuture, ConcurrentWakesAndPollsDeliverEveryResult) {
  for (int round = 0; round < 50; ++round) {
    auto waker = std::make_shared<std::optional<Waker>>();
    auto steps = std::make_shared<std::atomic<int>>(0);
    OrvimFutureHandle h = make_future<std::uint64_t>([waker, steps](const Waker& w) -> std::optional<FutureOutcome<std::uint64_t>> {
      // Stored on the first advance only. Writing it again on later ones would race with the
      // waking thread, which reads it without a lock.
      if (!*waker) *waker = w;
      if (++*steps >= 20) return FutureOutcome<std::uint64_t>(99);
      return std::nullopt;
    });
    std::atomic<bool> stop{false};
    // Must come before the thread starts, because that thread dereferences the waker that this
    // first advance stores.
    orvim_edge_future_poll_u64(h, [](std::uint64_t, std::int8_t) {}, 0);
    std::thread waking([&] {
      while (!stop) (*waker)->wake();
    });
    std::uint64_t got = 0;
    // Some polls may only be told to poll again because a wake came in between, so the loop
    // watches the step count and not its own. The cap of 1000 keeps a lost wake-up from hanging
    // the test.
    for (int i = 0; i < 1000 && *steps < 20; ++i) orvim_edge_future_poll_u64(h, [](std::uint64_t, std::int8_t) {}, 0);
    stop = true;
    // The thread uses stop by reference, so it has to end before the variable goes out of scope.
    waking.join();
    auto st = fresh_status();
    got = orvim_edge_future_complete_u64(h, &st);
    EXPECT_EQ(got, 99u);
    orvim_edge_future_free_u64(h);
  }
}

TEST(CapiSymbols, VersionsAndDescriptionRecords) {
  EXPECT_EQ(orvim_edge_contract_version(), 30u);
  EXPECT_STREQ(orvim_edge_version(), "7.0.7");
  // Compares the pointers, not the characters: two calls must return the same storage.
  EXPECT_EQ(orvim_edge_version(), orvim_edge_version());
  EXPECT_EQ(ORVIM_EDGE_META_NAMESPACE[0], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ORVIM_EDGE_META_NAMESPACE + 2), 10), "orvim_edge");
  EXPECT_EQ(ORVIM_EDGE_META_DEFINITION[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ORVIM_EDGE_META_DEFINITION + 24), 10), "orvim_edge");
  // The twelve cancel names are one function.
  EXPECT_EQ(reinterpret_cast<void*>(&orvim_edge_future_cancel_u8), reinterpret_cast<void*>(&orvim_edge_future_cancel_void));
  // Equal addresses are why the cancel test may use the buffer name on a u32 handle.
  EXPECT_EQ(reinterpret_cast<void*>(&orvim_edge_future_cancel_buffer), reinterpret_cast<void*>(&orvim_edge_future_cancel_void));
}

}  // namespace
}  // namespace orvim::edge::capi
