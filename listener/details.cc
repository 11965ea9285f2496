#include "listener/details.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "protocol/protocol.h"
#include "speech/alternatives.h"

namespace earshot {
namespace {

double probability(double confidence) {
  return std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0);
}

}  // namespace

// The recogniser times each word from the start of its utterance's audio. The final result is
// made once the end of that audio has been decoded, heardSeconds of it, the last paddingSeconds
// of which is silence the recogniser added after the captured audio; and `at` is when the final
// is made. Decoding keeps up with capture, so the last captured audio was heard at about `at`
// and the utterance's audio began heardSeconds - paddingSeconds before it: each word is moved
// by that start. (A decoder running behind the microphone moves the words later by its lag.)
// Times are kept between that start and `at`: the padding can stretch the last word past the
// end of the audio.
Records wordRecords(const RecognitionResult& final, std::int64_t atMs) {
  double audioSeconds = std::max(0.0, final.heardSeconds - final.paddingSeconds);
  std::int64_t startMs = std::max<std::int64_t>(0, atMs - std::llround(audioSeconds * 1000.0));
  auto onScale = [&](std::int64_t ms) { return std::clamp(startMs + ms, startMs, atMs); };
  Records words;
  for (const WordDetail& word : final.words) {
    if (!text::isValidUtf8(word.text)) continue;
    std::int64_t start = onScale(word.startMs);
    words.push_back(protocol::word(word.text, start, std::max(start, onScale(word.endMs)),
                                   probability(word.confidence)));
  }
  return words;
}

Records alternativeRecords(const RecognitionResult& final, const std::string& settled) {
  Records alternatives;
  for (std::string& text : speech::chooseAlternatives(final.alternatives, settled)) {
    alternatives.push_back(protocol::alternative(text));
  }
  return alternatives;
}

}  // namespace earshot
