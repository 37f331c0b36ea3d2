// How the JSON value holds what it reads: the compact storage (texts of up to
// 14 bytes in place, longer ones in one block, one-pointer arrays and
// objects, 32-byte members) must be invisible to callers, and a large text
// must cost a bounded multiple of its size.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/json.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::json {
namespace {


std::string repeat_array(std::string_view element, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += element;
  }
  s += ']';
  return s;
}

// Texts at the edges of each storage form read back byte for byte, and the
// checked accessors see the same text wherever it is held.
TEST(JsonStorage, EveryFormRoundTripsAtItsEdges) {
  const std::string texts[] = {
      // Number texts of 14 bytes (inline) and 15 (on the heap).
      "[12345678901234,123456789012345,-1234567890123,-12345678901234]",
      "[1.2345678901e+9,1.23456789012e+9,123456789012345678901234567890.5e-300]",
      // Strings of zero, one and two bytes; one-byte strings from escapes.
      "[\"\",\"a\",\"ab\",\"\\u0000\",\"\\n\",\"\\\"\",\"\xc3\xa9\"]",
      // Strings and keys of 14 bytes (inline) and 15 (in a block).
      "{\"fourteen bytes\":\"fourteen bytes\",\"fifteen bytes..\":\"fifteen bytes..\"}",
      // Arrays growing past their first capacities, nested and empty.
      "[" + repeat_array("[]", 5) + "," + repeat_array("{}", 9) + "]",
      "[" + repeat_array("[1,[2,[3,[]]]]", 17) + "," + repeat_array("\"long string of many bytes\"", 33) + "]",
      "{\"k\":" + repeat_array("{\"a\":[1,2,3,4,5],\"b\":\"\",\"c\":{}}", 6) + "}",
  };
  for (const std::string& t : texts) {
    auto r = parse(t);
    ASSERT_TRUE(r) << t << ": " << r.error().text();
    EXPECT_EQ(to_compact_string(*r), t);
    Value copy = *r;
    EXPECT_EQ(copy, *r);
    EXPECT_EQ(to_compact_string(copy), t);
  }
  auto nums = parse("[12345678901234,123456789012345,-9223372036854775808,18446744073709551615]");
  ASSERT_TRUE(nums);
  const Array& a = nums->as_array();
  EXPECT_EQ(a[0].to_i64(), 12345678901234);
  EXPECT_EQ(a[1].to_u64(), 123456789012345u);
  EXPECT_EQ(a[2].to_i64(), INT64_MIN);
  EXPECT_EQ(a[3].to_u64(), UINT64_MAX);
  EXPECT_EQ(a[1].number_text(), "123456789012345");
}

// Editing a string through as_string() changes that value only, across the
// inline and block forms.
TEST(JsonStorage, EditingAStringChangesThatValueOnly) {
  Value doc = *parse("[\"x\",\"x\",\"\"]");
  Array& a = doc.as_array();
  a[0].as_string() += "yz";
  a[2].as_string() = "filled";
  EXPECT_EQ(to_compact_string(doc), "[\"xyz\",\"x\",\"filled\"]");
  EXPECT_EQ(to_compact_string(*parse("[\"x\",\"\"]")), "[\"x\",\"\"]");
  a[0].as_string() += " grows past fourteen bytes";
  Value grown = a[0];
  a[0].as_string() = "short";
  EXPECT_EQ(grown.as_string(), "xyz grows past fourteen bytes");
  EXPECT_EQ(to_compact_string(doc), "[\"short\",\"x\",\"filled\"]");

  // Assigning a value its own text, and values built from program strings.
  Value s = Value::string("abc");
  s.assign_string(std::string_view(s.as_string()).substr(1));
  EXPECT_EQ(s.as_string(), "bc");
  s.assign_string(std::string_view(s.as_string()).substr(1));
  EXPECT_EQ(s.as_string(), "c");
  Value t = Value::string(std::string(1, '\0'));
  EXPECT_EQ(t.as_string().size(), 1u);
  EXPECT_NE(t, Value::string(""));
  Value n = Value::string("7");
  n.assign_number_text("123456789012345678");
  EXPECT_TRUE(n.is_number());
  EXPECT_EQ(n.number_text(), "123456789012345678");
}

TEST(JsonStorage, SequenceEditsBehaveLikeAVector) {
  Array a{Value::from_i64(1), Value::string("two"), Value::from_i64(3)};
  a.insert(a.begin() + 1, Value::boolean(true));
  Array more{Value::string("x"), Value()};
  a.insert(a.end() - 1, more.begin(), more.end());
  EXPECT_EQ(to_compact_string(Value::array(a)), "[1,true,\"two\",\"x\",null,3]");
  a.erase(a.begin() + 1, a.begin() + 3);
  a.pop_back();
  EXPECT_EQ(to_compact_string(Value::array(a)), "[1,\"x\",null]");
  a.resize(5);
  EXPECT_EQ(to_compact_string(Value::array(a)), "[1,\"x\",null,null,null]");
  a.resize(1);
  a.shrink_to_fit();
  EXPECT_EQ(a.capacity(), 1u);
  // An element pushed from the sequence itself survives the growth it causes.
  for (int i = 0; i < 40; ++i) a.push_back(a.front());
  EXPECT_EQ(a.size(), 41u);
  EXPECT_EQ(a.back(), Value::from_i64(1));
  a.clear();
  a.shrink_to_fit();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);

  Object o;
  for (int i = 0; i < 20; ++i) o.push_back(Member{"key-number-" + std::to_string(i), Value::from_i64(i)});
  Object copy(o.begin() + 18, o.end());
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1].key, "key-number-19");
  Value obj = Value::object(std::move(o));
  EXPECT_EQ(obj.find("key-number-7")->to_i64(), 7);
  EXPECT_EQ(obj.as_object().size(), 20u);
}

// The heap a read tree holds per element, for the texts that cost the most
// per input byte. Before the compact form a number element cost 40 bytes
// plus a transient stack of the same size; before texts were held in place
// a two-byte string cost 64 bytes and an object member 48.
TEST(JsonStorage, LargeArraysCostABoundedMultipleOfTheirText) {
#if ORVIM_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps no mallinfo figures";
#else
  struct Case {
    const char* element;
    double max_bytes_per_element;
  };
  const Case cases[] = {
      {"1", 17},                           // 16-byte value
      {"123456789.1234", 17},              // inline number text
      {"[]", 17},                          // empty array: no allocation
      {"\"\"", 17},                        // empty string
      {"\"fourteen bytes\"", 17},          // a text in place: no allocation
      {"\"fifteen bytes..\"", 16 + 32 + 1}, // value + block (8 + 15 bytes, 8-byte header)
      {"{\"id\":1}", 16 + 48 + 1},         // value + one-member object block (8 + 32)
  };
  constexpr std::size_t kElements = 200000;
  for (const Case& c : cases) {
    const std::string text = repeat_array(c.element, kElements);
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto r = parse(text);
    ASSERT_TRUE(r);
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    const double per = static_cast<double>(after - before) / kElements;
    EXPECT_LE(per, c.max_bytes_per_element) << c.element;
    EXPECT_EQ(r->as_array().size(), kElements);
  }
#endif
}

#if !ORVIM_SANITIZED
// The address space this process has mapped (VmSize), 0 if unknown.
rlim_t mapped_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<rlim_t>(kb) * 1024;
}
#endif

// Running out of memory while reading surfaces as std::bad_alloc from parse
// (with everything read so far freed), never as a crash or a wrong value.
TEST(JsonStorage, AllocationFailureWhileReadingThrowsBadAlloc) {
#if ORVIM_SANITIZED
  GTEST_SKIP() << "an address-space limit conflicts with the sanitizer's shadow memory";
#else
  const std::string text = repeat_array("{\"key\":\"a string value of some length\",\"n\":[1,2,3]}", 400000);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for what is mapped now and 16 MiB more, far below the tree.
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    rlimit small{mapped_bytes() + (static_cast<rlim_t>(16) << 20), lim.rlim_max};
    if (small.rlim_cur <= (static_cast<rlim_t>(16) << 20) || setrlimit(RLIMIT_AS, &small) != 0) _exit(3);
    try {
      auto r = parse(text);
      _exit(r ? 1 : 2);
    } catch (const std::bad_alloc&) {
      // The partial tree was released: a small parse works again.
      auto again = parse("[1,{\"a\":\"bc\"}]");
      _exit(again ? 0 : 4);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace orvim::json
