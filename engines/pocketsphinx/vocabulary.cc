/*
 * Finds pronunciations for new context words and hands the additions to the decoder in one batch.
 * add() drops words handled before, then looks for phones in order of preference: the decoder
 * itself, its dictionary file, and pronounce(). Where the phones came from and whether the
 * language model knows the word decide if the word, its "#" copy or both are added.
 */
#include "engines/pocketsphinx/vocabulary.h"

#include <optional>
#include <unordered_map>

#include "engines/pocketsphinx/dictionary_file.h"
#include "engines/pocketsphinx/pronouncer.h"
#include "engines/pocketsphinx/word_marks.h"

namespace earshot::pocketsphinx {
namespace {

// The first pronunciation the dictionary file gives each of `words`.
std::unordered_map<std::string, std::string> filePronunciations(
    const std::string& path, const std::unordered_set<std::string>& words) {
  std::unordered_map<std::string, std::string> found;
  if (words.empty()) return found;
  std::optional<std::string> text = readDictionaryFile(path);
  if (!text) return found;
  forEachDictionaryEntry(
      *text, [&](std::string_view entry, std::string_view baseWord, std::string_view phones) {
        // Alternates such as "read(2)" differ from their base word and are skipped; emplace keeps
        // the first of repeated entries.
        if (entry != baseWord) return;
        std::string word(entry);
        if (words.contains(word)) found.emplace(std::move(word), std::string(phones));
      });
  return found;
}

}  // namespace

bool Vocabulary::add(const std::vector<speech::ContextPhrase>& phrases) {
  std::vector<std::string> fresh;
  for (const speech::ContextPhrase& phrase : phrases) {
    for (const std::string& word : phrase.words) {
      // Marked before any lookup, so a word left without a pronunciation is not tried again.
      if (handled_.insert(word).second) fresh.push_back(word);
    }
  }
  if (fresh.empty()) return true;

  std::vector<NewWord> additions;
  std::unordered_set<std::string> unknown;
  for (const std::string& word : fresh) {
    if (std::optional<std::string> phones = decoder_.pronunciation(word)) {
      additions.push_back({contextCopy(word), *phones, true});
    } else {
      unknown.insert(word);
    }
  }
  std::unordered_map<std::string, std::string> fromFile =
      filePronunciations(decoder_.dictionaryPath(), unknown);
  for (const std::string& word : fresh) {
    if (!unknown.contains(word)) continue;
    std::optional<std::string> phones;
    if (auto found = fromFile.find(word); found != fromFile.end()) {
      phones = found->second;
    } else {
      phones = pronounce(word);
    }
    if (!phones) continue;
    // A word the language model knows returns under its own name plus a copy: "grey" gives "grey"
    // and "grey#". One it lacks gets a single entry.
    if (decoder_.inLanguageModel(word)) {
      additions.push_back({word, *phones, false});
      additions.push_back({contextCopy(word), *phones, true});
    } else {
      additions.push_back({word, *phones, true});
    }
  }
  return decoder_.addWords(additions);
}

}  // namespace earshot::pocketsphinx
