/*
 * Passes a file through one stack buffer that the next read overwrites, so the callback must copy
 * what it keeps.
 */
#include "engines/pocketsphinx/file_chunks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace earshot::pocketsphinx {

bool readFileInChunks(const std::string& path, const std::function<void(std::string_view)>& take) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1 << 16];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    take({chunk, static_cast<std::size_t>(got)});
  }
  close(fd);
  // Zero means end of file; after a read error the callback may already have taken earlier pieces.
  return got == 0;
}

}  // namespace earshot::pocketsphinx
