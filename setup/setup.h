// The settings of a run, read from the first line of standard input. Setup is a plain value;
// readSetup is called once, on the main thread, before anything else reads standard input.
#pragma once

#include <string>
#include <vector>

#include "base/lines.h"
#include "recognition/recognizer.h"

namespace earshot {

struct Setup {
  Mode mode = Mode::dictation;
  std::vector<std::string> words;
  // The microphone the host chose: a sound server's source or an ALSA device by name; empty
  // for the default one.
  std::string device;
  // "events": ["microphone"]: report the microphone's loss, its return and its silence.
  bool microphoneEvents = false;
  // "details": true: each final carries its words' times and confidences, and alternatives.
  bool details = false;
  // "noSpeechSeconds": the run ends when nothing has been heard for this long; 0: no limit.
  double noSpeechSeconds = 0;
  // "maxUtteranceSeconds": in call mode, an utterance whose speech has run this long (from its
  // first voiced sound, not the silence before it) ends at the words heard so far, so that none
  // grows without bound.
  double maxUtteranceSeconds = 30;
  // "model": what to hear with, as earshot --model takes it; empty for the command line's
  // choice or the default.
  std::string model;
  // "language": what a multilingual model hears, an ISO 639-1 code (two lower-case letters),
  // or "auto" for the model's own guess; whether the model knows it is checked when it loads.
  std::string language = "en";
};

// Parses one setup line; anything unusable gives the defaults for the affected settings. With
// `problems`, adds one sentence (no line feed) for each part of the line that means something
// other than it says: a line that is not a JSON object, a key whose value the parser cannot
// read (a lone surrogate, a number out of range: the rest of the line is used), a known key
// whose value means nothing (naming what is used instead), a key that differs from a known one
// only in case, and one sentence for all unknown keys. An empty line and null values are not
// problems. `unnamedMode` is the mode when the line names none (or none that means something).
Setup parseSetup(const std::string& line, std::vector<std::string>* problems = nullptr,
                 Mode unnamedMode = Mode::dictation);

// Reads the first line of `input` (blocking) and parses it; the defaults at the end of input.
Setup readSetup(LineReader& input, std::vector<std::string>* problems = nullptr,
                Mode unnamedMode = Mode::dictation);

}  // namespace earshot
