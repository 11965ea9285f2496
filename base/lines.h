// The one buffered line reader on standard input, shared by the setup reader and the stop
// command reader so that no byte the host wrote is lost between them. One thread reads at a
// time: the main thread for the setup line, then the stop-reader thread; any thread may end().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace earshot {

class LineReader {
 public:
  // Bytes of one line beyond this are dropped up to its line feed, so memory stays bounded.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  // As many more without a line feed end the input: no host writes such a line, and a source of
  // endless bytes (/dev/zero) would keep the reader busy for ever.
  static constexpr std::size_t kMaxDroppedBytes = 16 * kMaxLineBytes;

  // With a `hangUpFd`, the input also ends once that descriptor reports an error or a hang-up:
  // standard input ends when the host closes its end of standard output.
  explicit LineReader(int fd, int hangUpFd = -1);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Ends the input as if the writer had closed it: a waiting or later read finds no more bytes
  // (lines already buffered are still returned). A stop signal comes in this way.
  void end();

  // The next line without its LF or CR LF, invalid UTF-8 repaired; none at the end of input
  // or on a read error. A last line without a newline is still a line, and so is one cut short
  // where kMaxDroppedBytes ended the input.
  std::optional<std::string> readLine();

  // Waits until end() is called or the watched descriptor hangs up, whatever the input does;
  // for a reader that has found the end of input but must still hear a stop signal.
  void waitForEnd();

 private:
  // Reads one chunk into the buffer; false at the end of input or on a read error.
  bool fill();

  // Waits until `fd_` can be read; false once `hangUpFd_` has hung up or end() was called.
  bool waitForInput();

  int fd_;
  int hangUpFd_;
  // An eventfd that end() makes readable, for good.
  int endFd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // start of the unread bytes in buffer_
  bool ended_ = false;
};

// The reader on file descriptor 0, watching file descriptor 1; never destroyed.
LineReader& standardInput();

}  // namespace earshot
