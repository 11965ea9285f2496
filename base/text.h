// The text rules used throughout, on utf8proc: canonical equivalence, length in extended
// grapheme clusters, the two trim sets, and repair of invalid UTF-8. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace earshot::text {

// Unicode canonical equivalence.
bool equivalent(std::string_view a, std::string_view b);

// Length in extended grapheme clusters.
std::size_t graphemeCount(std::string_view s);

// Trims general category Zs and U+0009 from both ends.
std::string trimWhitespace(std::string_view s);

// Trims general category Z and U+0009 to U+000D and U+0085 from both ends: the whitespace
// above plus the newlines.
std::string trimWhitespaceAndNewlines(std::string_view s);

bool isValidUtf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repairUtf8(std::string_view s);

// `s` for one line of a message: control characters (C0, DEL) written as \n, \t, \r, \e or
// \xHH, and a backslash as \\, so that a name shows as it is without breaking or colouring the
// line.
std::string printable(std::string_view s);

}  // namespace earshot::text
