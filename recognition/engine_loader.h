// The one place that names every speech engine earshot has and makes a run's recogniser on
// one of them. Start-up calls it on the main thread; each engine loads once per process, on
// the first run that asks for it, and stays with its decoding thread until the process exits.
#pragma once

#include <memory>
#include <set>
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
  std::string reason{};
  // A line for a person at the terminal: how to hear better than with what was chosen.
  std::string advice{};
  // A setup-line problem, one sentence: the language asked for is one the model does not hear,
  // and English is heard instead; the run goes on.
  std::string languageProblem{};
};

// A recogniser on the model the request names, hearing the language it asks for where the
// model knows it, else English.
LoadedRecognizer loadRecognizer(const RecognizerRequest& request);

// The language a run hears, and the problem when that is not the one `requested`.
struct RunLanguage {
  std::string code;
  std::string problem;
};

// `requested` (an ISO 639-1 code or "auto") on the model named `modelName`, which hears
// `languages` (their codes; none for a model of English alone, which takes "en" and "auto"):
// a code it does not know gives English.
RunLanguage runLanguage(const std::string& requested, const std::set<std::string>& languages,
                        const std::string& modelName);

}  // namespace earshot
