#include "platform/pocketsphinx/dictionary_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace earshot::speech {

std::optional<std::string> readDictionaryFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[1 << 16];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  if (got < 0) return std::nullopt;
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
    // Skips empty or indented lines and a word without any blank after it.
    if (space == 0 || space == std::string_view::npos) continue;
    std::string_view word = line.substr(0, space);
    std::size_t phonesStart = line.find_first_not_of(" \t", space);
    if (phonesStart == std::string_view::npos) continue;
    std::string_view baseWord = word;
    if (word.back() == ')') {
      // "read(2)" gives the base word "read"; with the parenthesis at position 0, as in "(x)", the
      // whole word stays.
      std::size_t open = word.rfind('(');
      if (open != std::string_view::npos && open > 0) baseWord = word.substr(0, open);
    }
    entry(word, baseWord, line.substr(phonesStart));
  }
}

}  // namespace earshot::speech
