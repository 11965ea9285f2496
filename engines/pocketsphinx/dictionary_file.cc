/*
 * Reads the dictionary into one string, then splits it without copying: the word and phones given
 * to the callback point into the caller's text and last only as long as it does.
 */
#include "engines/pocketsphinx/dictionary_file.h"

#include <sys/stat.h>

#include "engines/pocketsphinx/file_chunks.h"
#include "engines/pocketsphinx/word_marks.h"

namespace earshot::pocketsphinx {

std::optional<std::string> readDictionaryFile(const std::string& path) {
  std::string text;
  struct stat info;
  // The size only saves regrowing the string; if stat fails, the read below still decides the
  // result.
  if (stat(path.c_str(), &info) == 0 && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  if (!readFileInChunks(path, [&](std::string_view chunk) { text.append(chunk); })) {
    return std::nullopt;
  }
  return text;
}

void forEachDictionaryEntry(
    std::string_view text,
    const std::function<void(std::string_view word, std::string_view baseWord,
                             std::string_view phones)>& entry) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline, end is text.size(), so this steps past it and the loop ends.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t space = line.find_first_of(" \t");
    // Skips empty lines, a lone word, and lines that start with a blank.
    if (space == 0 || space == std::string_view::npos) continue;
    std::string_view word = line.substr(0, space);
    std::size_t phonesStart = line.find_first_not_of(" \t", space);
    if (phonesStart == std::string_view::npos) continue;
    entry(word, withoutAlternateMark(word), line.substr(phonesStart));
  }
}

}  // namespace earshot::pocketsphinx
