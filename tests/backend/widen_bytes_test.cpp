/*
 * Checks WidenBytes against a table of byte strings and the exact UTF-16 units each must give,
 * from plain ASCII to four-byte sequences and malformed input.
 */
#include <gtest/gtest.h>

#include "backend/backend_launch.h"

namespace {

// Builds text unit by unit, so a case can hold a zero or half of a surrogate pair.
WideString Units(std::initializer_list<unsigned> units) {
  WideString text;
  for (unsigned unit : units) text.push_back(static_cast<WCHAR>(unit));
  return text;
}

TEST(WidenBytes, DecodesUtf8AndMarksEachBadSequenceOnce) {
  const struct {
    const char* name;
    // The ASCII case passes its length, 4, because a bare literal would end at the zero after 'a'.
    std::string bytes;
    WideString wide;
  } cases[] = {
      {"empty", "", WideString()},
      {"ascii keeps every byte", std::string("a\0\x7F\n", 4),
       Units({'a', 0, 0x7F, '\n'})},
      {"two bytes", "\xC3\xBC", Units({0xFC})},
      {"three bytes", "\xE6\xB5\x8B\xE8\xAF\x95", Units({0x6D4B, 0x8BD5})},
      {"four bytes as a surrogate pair", "\xF0\x9F\x98\x80",
       Units({0xD83D, 0xDE00})},
      {"lone continuation", "a\x80z", Units({'a', 0xFFFD, 'z'})},
      {"truncated at the end", "a\xE6\xB5", Units({'a', 0xFFFD})},
      {"truncated before ascii", "\xE6\xB5z", Units({0xFFFD, 'z'})},
      {"overlong slash", "\xC0\xAF", Units({0xFFFD, 0xFFFD})},
      {"overlong three bytes", "\xE0\x80\xAF", Units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"surrogate encoded", "\xED\xA0\x80", Units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       Units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"highest code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
      {"bytes never used", "\xFE\xFF", Units({0xFFFD, 0xFFFD})},
      {"lead then lead", "\xC3\xC3\xBC", Units({0xFFFD, 0xFC})},
  };
  for (const auto& c : cases) {
    // Compared inside EXPECT_TRUE, so a failure is told apart by the case name alone.
    EXPECT_TRUE(WidenBytes(c.bytes) == c.wide) << c.name;
  }
}

}  // namespace
