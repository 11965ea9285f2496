// Which of a recogniser's other hypotheses a final result offers as its alternatives: the
// best few that say something else than the final text, without the filler runs that the
// search makes of noise ("paternity I I I I I I I"). A pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace earshot::speech {

// A final result offers at most this many alternatives.
inline constexpr std::size_t kMostAlternatives = 3;

// Of `hypotheses` (best first), the first kMostAlternatives that are valid UTF-8 and not blank,
// trimmed of whitespace and newlines, each unlike `finalText` and the ones kept before it
// (unlike: not canonically equivalent), and without a longer filler run than `finalText` has.
// A filler run is three or more of the same word of at most three letters in a row ("a a a"),
// or of single letters ("a b c"); the final text's own runs (a name spelled out) are allowed.
std::vector<std::string> chooseAlternatives(const std::vector<std::string>& hypotheses,
                                            std::string_view finalText);

}  // namespace earshot::speech
