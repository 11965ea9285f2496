// The contextual words of a run, made part of the decoder's vocabulary: a dictionary word
// gets a likelier copy, a word the search left out comes back with its dictionary
// pronunciation, and any other word gets one from flite. Each word costs once per run.
// Used on the decoding thread only.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "engines/pocketsphinx/decoder.h"
#include "speech/phrases.h"

namespace earshot::pocketsphinx {

class Vocabulary {
 public:
  explicit Vocabulary(Decoder& decoder) : decoder_(decoder) {}

  // False when the decoder's search could not be rebuilt.
  bool add(const std::vector<speech::ContextPhrase>& phrases);

 private:
  Decoder& decoder_;
  std::unordered_set<std::string> handled_;
};

}  // namespace earshot::pocketsphinx
