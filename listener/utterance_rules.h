// The rules that settle an utterance: the text it settles on, and when a call's utterance ends
// at a pause. Plain functions of the utterance's state, called on the listen queue.
#pragma once

#include <string>

#include "listener/utterance_state.h"
#include "recognition/recognizer.h"

namespace earshot {

// What an utterance settles on; an empty text means that no final is due.
struct Settlement {
  std::string text;
  // The final result whose words and alternatives describe `text`, if any.
  const RecognitionResult* details = nullptr;
};

// `last` is the utterance's last result (final, noise or failed), or null when the stop's
// fallback settles it. The text is the final result's, or else (a failure, the fallback) the
// text heard, trimmed; when that is blank, the last non-blank text heard, without details. An
// utterance of noise alone settles on nothing, whatever was heard before.
Settlement settle(const RecognitionResult* last, const UtteranceState& utterance);

enum class PauseOutcome {
  goOn,
  // The text has not changed for the pause's length of decoded audio, not counting speech
  // whose words are not decoded yet.
  pause,
  // The utterance's speech has run its longest, counted from where it began.
  longest,
};

// On a pause tick of a call: whether the utterance ends now at its last word. Nothing ends
// before some text is heard.
PauseOutcome checkPause(const UtteranceState& utterance, double pauseSeconds,
                        double longestSeconds);

}  // namespace earshot
