// The one place that names every speech engine earshot has and makes a run's recogniser on
// one of them. Start-up calls it on the main thread; each engine loads once per process, on
// the first run that asks for it, and stays with its decoding thread until the process exits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recognition/recognizer.h"

namespace earshot {

// The engine that needs no download: PocketSphinx with the US English model the package
// installs.
inline constexpr const char* kPocketSphinxModel = "pocketsphinx";

// A recogniser, or null with `reason` saying why in a few words for standard error; empty where
// the no_recognizer event says all there is (PocketSphinx's installed model did not load, or
// memory ran out).
struct LoadedRecognizer {
  std::unique_ptr<Recognizer> recognizer;
  std::string reason;
  // A line for a person at the terminal: how to hear better than with what was chosen.
  std::string advice;
};

LoadedRecognizer loadRecognizer(const RecognizerRequest& request);

}  // namespace earshot
