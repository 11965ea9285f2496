// Pronunciations for words the dictionary lacks, from flite's US English lexicon and its
// letter-to-sound rules, written in the acoustic model's phone set ("G R EY F AE N AH").
// Flite keeps global state: use from one thread at a time.
#pragma once

#include <optional>
#include <string>

namespace earshot::pocketsphinx {

// A pronunciation for `word` (lower-case letters and apostrophes), or nothing when flite
// gives none or gives a phone the model does not have.
std::optional<std::string> pronounce(const std::string& word);

}  // namespace earshot::pocketsphinx
