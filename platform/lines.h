// The one buffered line reader on standard input, shared by the setup reader and the stop
// command reader so that no byte the host wrote is lost between them. One thread reads at a
// time: the main thread for the setup line, then the stop-reader thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace earshot {

class LineReader {
 public:
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF or CR LF, invalid UTF-8 repaired; none at the end of input
  // or on a read error. A last line without a newline is still a line.
  std::optional<std::string> readLine();

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  bool ended_ = false;
};

// The reader on file descriptor 0.
LineReader& standardInput();

}  // namespace earshot
