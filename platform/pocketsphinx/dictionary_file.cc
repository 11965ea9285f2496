#include "platform/pocketsphinx/dictionary_file.h"

#include <cstdio>
#include <memory>

namespace earshot::speech {

std::optional<std::string> readDictionaryFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get())) return std::nullopt;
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
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t space = line.find_first_of(" \t");
    if (space == 0 || space == std::string_view::npos) continue;
    std::string_view word = line.substr(0, space);
    std::size_t phonesStart = line.find_first_not_of(" \t", space);
    if (phonesStart == std::string_view::npos) continue;
    std::string_view baseWord = word;
    if (word.back() == ')') {
      std::size_t open = word.rfind('(');
      if (open != std::string_view::npos && open > 0) baseWord = word.substr(0, open);
    }
    entry(word, baseWord, line.substr(phonesStart));
  }
}

}  // namespace earshot::speech
