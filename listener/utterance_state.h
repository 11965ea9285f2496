// The utterance in progress as the listener sees it: the recogniser's handle of it, its number,
// and what has been heard in it. The Listener holds one and replaces it as one unit when the next
// utterance begins; it belongs to the listen queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recognition/recognizer.h"

namespace earshot {

struct UtteranceState {
  // Null once the utterance is settled and no other has begun (the run is over).
  std::unique_ptr<Utterance> handle = nullptr;
  // Utterances are numbered from 1, so that results of an earlier one are told apart.
  std::uint64_t number = 0;
  // The latest text heard, and the latest non-blank one: what a blank final falls back on.
  std::string heard = "";
  std::string best = "";
  // Seconds of the utterance's audio decoded when `heard` last changed (less the lag of text
  // decoded after its speech ended), and so far: the pause is measured on the audio, so that a
  // late decoder or a blocked writer never makes one.
  double lastHeard = 0;
  double decoded = 0;
  // Of `decoded`, the speech at its end whose words are not decoded yet: no pause is measured
  // over it, since the text may have changed in it.
  double undecodedSpeech = 0;
  // Where its speech began in its audio: its longest is counted from there.
  double speechStart = 0;
};

}  // namespace earshot
