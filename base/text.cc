/*
 * Walks UTF-8 strings code point by code point to trim, count, validate and repair them, and also
 * compares and escapes text. The walks share decodeAt() and advance by the length it reports,
 * which is never zero, so they end on any input. Ill-formed bytes come back as kInvalid, and each
 * caller decides what that means. Comparison hands whole valid strings to utf8proc, while escaping
 * looks at single bytes.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>

namespace earshot::text {
namespace {

// Above U+10FFFF, the largest value decodeAt() can build, so it never collides with a decoded code
// point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t codepoint;  // kInvalid for an ill-formed subsequence
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the code point at `pos`. An ill-formed sequence is consumed as its maximal subpart
// (the longest prefix of a well-formed sequence, or one byte), so that each one becomes one
// U+FFFD on repair.
Decoded decodeAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t need;
  // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
  // surrogates, and F4 values beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above: none can start a well-formed sequence.
    return {kInvalid, 1};
  }

  // E2 82 AC gives 0x2, then 0x82, then 0x20AC, with length 3. In E2 82 41 the third byte fails at
  // i = 2, so two bytes are consumed and 41 is decoded afresh.
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kInvalid, i};
    unsigned char b = byte(pos + i);
    bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {kInvalid, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i};
}

bool isWhitespace(char32_t c) {
  return c == 0x09 || (c != kInvalid &&
                       utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS);
}

// Tab counts too: this set is meant to hold everything that isWhitespace holds.
bool isWhitespaceOrNewline(char32_t c) {
  // These are control characters by category, so the separator categories tested below would miss
  // them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c == kInvalid) return false;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// Both predicates reject kInvalid, so ill-formed bytes are kept like visible text. `first` equal
// to the size means nothing kept yet; " a b " ends with first 1 and last 4, giving "a b".
template <typename Predicate>
std::string trim(std::string_view s, Predicate trimmed) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decodeAt(s, pos);
    if (!trimmed(d.codepoint)) {
      if (first == s.size()) first = pos;
      last = pos + d.length;
    }
    pos += d.length;
  }
  if (first == s.size()) return {};
  return std::string(s.substr(first, last - first));
}

// The canonical decomposition (NFD) of valid UTF-8, or none when utf8proc refuses it.
std::optional<std::string> decomposed(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (n < 0) {
    std::free(out);
    return std::nullopt;
  }
  // The result is not null-terminated under these options, so its length comes from `n`; the
  // buffer is the caller's to free.
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace

// Identical bytes are equal even when ill-formed; otherwise both must be valid. C3 A9 and 65 CC 81
// both decompose to 65 CC 81, so they match.
bool equivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
  std::optional<std::string> da = decomposed(a), db = decomposed(b);
  return da && db && *da == *db;
}

std::size_t graphemeCount(std::string_view s) {
  std::size_t count = 0;
  // Carried from call to call, because some breaks depend on more than the two neighbouring code
  // points.
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decodeAt(s, pos);
    auto c = static_cast<utf8proc_int32_t>(d.codepoint == kInvalid ? 0xFFFD : d.codepoint);
    if (count == 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) ++count;
    previous = c;
    pos += d.length;
  }
  return count;
}

std::string trimWhitespace(std::string_view s) {
  return trim(s, isWhitespace);
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
  return trim(s, isWhitespaceOrNewline);
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decodeAt(s, pos);
    if (d.codepoint == kInvalid) return false;
    pos += d.length;
  }
  return true;
}

// Valid input comes back unchanged. The result can outgrow the reserved size, since one bad byte
// becomes three.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decodeAt(s, pos);
    if (d.codepoint == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      // Doubled so that a backslash followed by n in the input stays distinct from an escaped line
      // feed.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1b':
        out += "\\e";
        break;
      default:
        // Byte 0x07 becomes \x07; bytes from 0x80 up pass through, which keeps multi-byte
        // characters whole.
        if (byte < 0x20 || byte == 0x7f) {
          constexpr char kHex[] = "0123456789abcdef";
          out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace earshot::text
