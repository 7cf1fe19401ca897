/*
 * Checks that to_valid_utf8 returns well-formed text byte for byte and puts one U+FFFD in place of
 * each byte that belongs to no well-formed sequence. The inputs sit on both sides of the
 * encoding's limits: shortest forms, the surrogate gap and U+10FFFF.
 */
#include "wire/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace plovern {
namespace {

const std::string kR = "\xef\xbf\xbd";  // U+FFFD

std::string times(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST(ToValidUtf8, WellFormedTextIsUnchanged) {
  // The explicit length of 10 keeps the NUL and what follows it, so a conversion that stopped at
  // the NUL would fail.
  const std::string cases[] = {
      "",
      "plain ASCII {\"type\":\"hello\"}",
      std::string("nul\0inside", 10),
      "\x7f",
      "\xc2\x80 \xdf\xbf",                       // U+0080, U+07FF
      "\xe0\xa0\x80 \xed\x9f\xbf",               // U+0800, U+D7FF (last before the surrogates)
      "\xee\x80\x80 \xef\xbf\xbd \xef\xbf\xbf",  // U+E000, U+FFFD, U+FFFF
      "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",       // U+10000, U+10FFFF
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(to_valid_utf8(text), text);
  }
}

TEST(ToValidUtf8, EveryByteOfAnIllFormedSequenceBecomesOneReplacement) {
  const struct {
    const char* name;
    std::string input;
    // The count goes by bytes, not by sequences: the cut-off E2 82 gives two replacements. A bad
    // lead byte must not swallow what follows: in C3 C3 A9 only the first C3 is replaced, and C3
    // A9 survives. The "A" after E2 82 is a separate literal because the hex escape would
    // otherwise take it in as a digit.
    std::string output;
  } cases[] = {
      {"lone continuation", "a\x80z", "a" + kR + "z"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xf8\xfe\xff", times(6, kR)},
      {"overlong 2-byte", "\xc0\x80", times(2, kR)},
      {"overlong 2-byte C1", "\xc1\xbf", times(2, kR)},
      {"overlong 3-byte", "\xe0\x80\x80", times(3, kR)},
      {"overlong 3-byte max", "\xe0\x9f\xbf", times(3, kR)},
      {"overlong 4-byte", "\xf0\x80\x80\x80", times(4, kR)},
      {"overlong 4-byte max", "\xf0\x8f\xbf\xbf", times(4, kR)},
      {"high surrogate", "\xed\xa0\x80", times(3, kR)},
      {"low surrogate", "\xed\xbf\xbf", times(3, kR)},
      {"just above U+10FFFF", "\xf4\x90\x80\x80", times(4, kR)},
      {"F5 lead", "\xf5\x80\x80\x80", times(4, kR)},
      {"truncated 2-byte at end", "ok\xc3", "ok" + kR},
      {"truncated 3-byte at end", "\xe2\x82", times(2, kR)},
      {"truncated 4-byte at end", "\xf0\x9f\x98", times(3, kR)},
      {"truncated 3-byte before ASCII",
       "\xe2\x82"
       "A",
       times(2, kR) + "A"},
      {"truncated before valid", "\xc3\xc3\xa9", kR + "\xc3\xa9"},
      {"quoted parse error text", "last read: '\"\xff'", "last read: '\"" + kR + "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.output) << c.name;
  }
}

}  // namespace
}  // namespace plovern
