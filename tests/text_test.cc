#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace earshot::text {
namespace {

const std::string kPrecomposedE = "\xC3\xA9";  // U+00E9
const std::string kDecomposedE = "e\xCC\x81";  // U+0065 U+0301

TEST(TextTest, CanonicalEquivalence) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"caf" + kPrecomposedE, "caf" + kDecomposedE, true},
      {"call", "call", true},
      {"call", "Call", false},
      {"call", " call", false},
      {"", "", true},
      // The order of two combining marks of different classes does not matter ...
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},  // acute+dot below vs dot below+acute
      // ... but compatibility forms are not canonical equivalents.
      {"\xEF\xAC\x81", "fi", false},  // U+FB01 LATIN SMALL LIGATURE FI
      {"K", "\xE2\x84\xAA", true},    // KELVIN SIGN decomposes canonically to K
      {"\xFF", "\xFE", false},        // invalid bytes compare as bytes
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equivalent(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equivalent(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(TextTest, GraphemeCount) {
  struct Case {
    std::string s;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kPrecomposedE, 1},
      {kDecomposedE, 1},
      {"e\xCC\x81\xCC\xA3\xCC\x88x", 2},  // e with three combining marks, then x
      {"\r\n", 1},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},                                          // flag DE
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},          // DE FR
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},  // DE + lone F
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                  // thumbs up with skin tone
      {"\xED\x95\x9C", 1},                                      // precomposed Hangul syllable
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},              // the same as conjoining jamo
      {"\xFF\xFE", 2},                                          // each invalid byte counts once
  };
  for (const Case& c : cases) EXPECT_EQ(graphemeCount(c.s), c.count) << c.s;
}

TEST(TextTest, TrimSets) {
  // Trimmed by both: space, tab, NO-BREAK SPACE, IDEOGRAPHIC SPACE.
  // Trimmed only as newlines: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
  struct Case {
    std::string s, whitespace, whitespaceAndNewlines;
  } cases[] = {
      {"  hi  ", "hi", "hi"},
      {"\thi\t", "hi", "hi"},
      {"\xC2\xA0hi\xC2\xA0", "hi", "hi"},
      {"\xE3\x80\x80hi\xE3\x80\x80", "hi", "hi"},
      {"\nhi\n", "\nhi\n", "hi"},
      {"\r\nhi\r\n", "\r\nhi\r\n", "hi"},
      {"\x0B\x0Chi", "\x0B\x0Chi", "hi"},
      {"\xC2\x85hi\xC2\x85", "\xC2\x85hi\xC2\x85", "hi"},
      {"\xE2\x80\xA8hi\xE2\x80\xA9", "\xE2\x80\xA8hi\xE2\x80\xA9", "hi"},
      {" \n \t ", "\n", ""},
      {"", "", ""},
      {"a b\xC2\xA0"
       "c",
       "a b\xC2\xA0"
       "c",
       "a b\xC2\xA0"
       "c"},                                                   // inner blanks stay
      {"\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},  // ZERO WIDTH SPACE is Cf
      {"\x1Fhi", "\x1Fhi", "\x1Fhi"},                          // other controls stay
      {" \xFF ", "\xFF", "\xFF"},                              // invalid bytes are kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimWhitespace(c.s), c.whitespace) << c.s;
    EXPECT_EQ(trimWhitespaceAndNewlines(c.s), c.whitespaceAndNewlines) << c.s;
  }
}

TEST(TextTest, Utf8ValidationAndRepair) {
  const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string s, repaired;
  } cases[] = {
      {"plain", "plain"},
      {"caf" + kPrecomposedE, "caf" + kPrecomposedE},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("\0", 1), std::string("\0", 1)},
      {"a\xFF"
       "b",
       "a" + kR + "b"},
      {"\x80\x80", kR + kR},                    // lone continuation bytes
      {"\xC0\xAF", kR + kR},                    // overlong
      {"\xE0\x80\xAF", kR + kR + kR},           // overlong three-byte
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate U+D800
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\xE2\x82", kR},         // truncated at the end: one subpart
      {"\xE2\x82x", kR + "x"},  // truncated before ASCII
      {"\xF0\x9F\x98", kR},     // truncated four-byte
      {"\xF0\x9F\x98\xC3\xA9", kR + kPrecomposedE},
      {"\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.s), c.repaired) << c.s;
    EXPECT_EQ(isValidUtf8(c.s), c.s == c.repaired) << c.s;
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.s))) << c.s;
  }
}

// A control character (C0 or DEL) is written as an escape and a backslash doubled; every other
// byte, whether or not it is valid UTF-8, is kept.
TEST(TextTest, Printable) {
  struct Case {
    std::string s, shown;
  } cases[] = {
      {"", ""},
      {"mic one", "mic one"},
      {"a\nb", "a\\nb"},
      {"\x1b[31mred", "\\e[31mred"},
      {"C:\\new", "C:\\\\new"},  // a backslash and n, told from a line feed
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x7f", "\\x7f"},
      {std::string("\0", 1), "\\x00"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"caf" + kPrecomposedE + " \xE2\x82\xAC", "caf" + kPrecomposedE + " \xE2\x82\xAC"},
      {"\xC2\x85", "\xC2\x85"},  // U+0085, a C1 control, is not C0
      {"\xFF", "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.s), c.shown) << c.s;
  for (int byte = 0; byte < 256; ++byte) {
    std::string shown = printable(std::string(1, static_cast<char>(byte)));
    for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << byte;
  }
}

TEST(TextTest, AnyBytesAreSafe) {
  // Every pair of bytes, each function: nothing crashes and repair always gives valid text.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string s = {static_cast<char>(a), static_cast<char>(b), '\xCC', '\x81'};
      std::string repaired = repairUtf8(s);
      ASSERT_TRUE(isValidUtf8(repaired));
      ASSERT_LE(graphemeCount(s), 3u);
      ASSERT_LE(trimWhitespaceAndNewlines(s).size(), s.size());
      ASSERT_LE(trimWhitespace(s).size(), s.size());
      ASSERT_TRUE(equivalent(s, s));
    }
  }
}

}  // namespace
}  // namespace earshot::text
