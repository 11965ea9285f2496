// The word details of a "final" event, from the recogniser's final result: its words timed on
// the scale of `at`, and its alternatives. Plain functions, called on the listen queue.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/out.h"
#include "recognition/recognizer.h"

namespace earshot {

// The words of `final` as {"text","start","end","confidence"} objects, their times in
// milliseconds since start-up, for a final event sent at `atMs`.
Records wordRecords(const RecognitionResult& final, std::int64_t atMs);

// The alternatives of `final` as {"text"} objects, best first: those that chooseAlternatives()
// keeps of its hypotheses beside `settled` (the final event's text).
Records alternativeRecords(const RecognitionResult& final, const std::string& settled);

}  // namespace earshot
