// Turns the decoder's words into the text a result carries: non-words removed, contextual
// phrases spelled as given, sentence capitals, and a full stop on request. A pure function;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/phrases.h"

namespace earshot::speech {

// Ends the name of a decoder word that is a contextual copy of a dictionary word; the
// transcript shows the word without it.
inline constexpr char kContextMark = '#';

// `tokens` are decoder words in order; silence and noise tokens (<s>, </s>, <sil>, [NOISE],
// ++FILLER++), alternate-pronunciation marks ("word(2)") and context marks are dropped.
// A run of words matching a spellable phrase, ignoring case, is written as the phrase spells
// it, longest phrase first; "i" and its contractions become "I"; the first letter of the
// text is capitalised unless the text starts with a phrase. With `fullStop`, non-empty text
// ends with ".", unless it already ends with ".", "!" or "?".
std::string formatTranscript(const std::vector<std::string>& tokens,
                             const std::vector<ContextPhrase>& phrases, bool fullStop);

// Splits a decoder hypothesis ("hello world") into its tokens.
std::vector<std::string> splitTokens(std::string_view hypothesis);

}  // namespace earshot::speech
