// The marks on PocketSphinx's words, read and written here alone: an alternate pronunciation is
// "word(2)"; fillers are the model's silences and noises ("<s>", "</s>", "<sil>", "[NOISE]",
// "[SPEECH]"; other models write "+BREATH+" or "++NOISE++"); the vocabulary's likelier copy of
// a dictionary word for a run's context is "word#". Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace earshot::pocketsphinx {

// Whether `token` stands for silence or noise, not a word.
bool isFiller(std::string_view token);

// `token` without its alternate mark: "read(2)" is "read"; anything else is itself.
std::string_view withoutAlternateMark(std::string_view token);

// The word `token` stands for: "read(2)" and "the#" are "read" and "the"; empty for a filler.
std::string plainWord(std::string_view token);

// The plain words of a hypothesis ("<s> read(2) the# book </s>"), fillers left out.
std::vector<std::string> plainWords(std::string_view hypothesis);

// The name of the context copy of `word`.
std::string contextCopy(std::string_view word);

}  // namespace earshot::pocketsphinx
