#include "listener/utterance_rules.h"

#include "base/text.h"

namespace earshot {
namespace {
// Audio positions are whole samples, which seconds in a double do not always hold exactly.
constexpr double kRounding = 1e-6;
}  // namespace

Settlement settle(const RecognitionResult* last, const UtteranceState& utterance) {
  if (last && last->kind == ResultKind::noise) return {};
  bool final = last && last->kind == ResultKind::final;
  Settlement settled{text::trimWhitespaceAndNewlines(final ? last->text : utterance.heard),
                     final ? last : nullptr};
  // The final result's details describe its own text only, not the words it falls back on.
  if (settled.text.empty()) settled = {text::trimWhitespaceAndNewlines(utterance.best), nullptr};
  return settled;
}

PauseOutcome checkPause(const UtteranceState& utterance, double pauseSeconds,
                        double longestSeconds) {
  // An engine that writes a stretch's words only once its speech has ended has no text for
  // speech going on, which may yet run its longest.
  if (utterance.heard.empty() && utterance.undecodedSpeech <= 0) return PauseOutcome::goOn;
  double textKnownUpTo = utterance.decoded - utterance.undecodedSpeech;
  if (!utterance.heard.empty() && textKnownUpTo - utterance.lastHeard + kRounding >= pauseSeconds) {
    return PauseOutcome::pause;
  }
  if (utterance.decoded - utterance.speechStart + kRounding >= longestSeconds) {
    return PauseOutcome::longest;
  }
  return PauseOutcome::goOn;
}

}  // namespace earshot
