#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvim {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedClass) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA4", true},                  // U+00E4
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
      {"\xC0\x80", false},                 // overlong NUL
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x9F\xBF", false},             // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},         // overlong four-byte form
      {"\xED\xA0\x80", false},             // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},         // lead byte never used
      {"\x80", false},                     // lone continuation byte
      {"\xE2\x82", false},                 // truncated at the end
      {"\xE2\x28\xAC", false},             // continuation replaced by ASCII
      {"abcdefgh\xC3\xA4ijklmnop", true},  // non-ASCII after a full fast-path word
      {"abcdefghijklmnop\xFF", false},     // fault after two fast-path words
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace orvim
