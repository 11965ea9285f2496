// The pronouncing dictionary file of the model ("word PHONES", alternates as "word(2)"),
// read whole and walked entry by entry. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace earshot::pocketsphinx {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readDictionaryFile(const std::string& path);

// Calls `entry` for each well-formed line: the word as written (with its "(n)" mark, if any),
// the word without it, and the phones.
void forEachDictionaryEntry(
    std::string_view text,
    const std::function<void(std::string_view word, std::string_view baseWord,
                             std::string_view phones)>& entry);

}  // namespace earshot::pocketsphinx
