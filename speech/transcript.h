// Turns an engine's words into the text a result carries: contextual phrases spelled as given,
// sentence capitals, and a full stop on request. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/phrases.h"

namespace earshot::speech {

// `words` are an engine's words in order, as it writes them (lower case, or cased and
// punctuated), without any mark of the engine's own; empty ones are left out. A run of words
// matching a spellable phrase, ignoring case and punctuation, is written as the phrase spells
// it, with the punctuation that followed its last word, longest phrase first; "i" and its
// contractions become "I"; the first letter of the text is capitalised unless the text starts with
// a phrase. With `fullStop`, non-empty text ends with ".", unless it already ends with ".", "!" or
// "?".
std::string formatTranscript(const std::vector<std::string>& words,
                             const std::vector<ContextPhrase>& phrases, bool fullStop);

// A word without the punctuation an engine wrote before or after it ("today." gives "today",
// "\"Yes,\"" gives "Yes"); apostrophes, hyphens within it and signs such as "%" or "$" stay.
// Empty when the word is punctuation alone.
std::string bareWord(std::string_view word);

// Splits a hypothesis ("hello world") into its words.
std::vector<std::string> splitTokens(std::string_view hypothesis);

}  // namespace earshot::speech
