// The one buffered line reader on standard input, shared by the setup reader and the stop
// command reader so that no byte the host wrote is lost between them. One thread reads at a
// time: the main thread for the setup line, then the stop-reader thread; any thread may end().
#pragma once

#include <cstddef>
#include <functional>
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

  // For a watch while the stop-reader thread has not started: reads, without waiting and
  // without taking any line, what has been written so far (up to a line's cap), which the watch
  // then passes over.
  void markWritten();
  // Reads on without taking any line (readLine() still returns them all) until a line that
  // `wanted` accepts is written after the mark, or the input ends: true. False once `cancelFd`
  // becomes readable, or at once when the input had ended before the mark.
  // Called by one thread while no other reads.
  bool watchFor(const std::function<bool(const std::string& line)>& wanted, int cancelFd);

 private:
  enum class Wait { readable, ended, notNow };
  // Reads one chunk into the buffer; false at the end of input or on a read error, or when
  // waitForInput() gives notNow (which does not end the input).
  bool fill(int timeoutMs = -1, int cancelFd = -1);
  // Waits until `fd_` can be read: notNow once `timeoutMs` has passed (-1: never) or `cancelFd`
  // is readable; ended once `hangUpFd_` has hung up or end() was called.
  Wait waitForInput(int timeoutMs = -1, int cancelFd = -1);
  // Whether the unread bytes hold a whole line, ending at or after the `from`th of them, that
  // `wanted` accepts.
  bool holdsLine(std::size_t from, const std::function<bool(const std::string&)>& wanted) const;

  int fd_;
  int hangUpFd_;
  // An eventfd that end() makes readable, for good.
  int endFd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // start of the unread bytes in buffer_
  bool ended_ = false;
  // The unread bytes that markWritten() found.
  std::size_t marked_ = 0;
};

// The reader on file descriptor 0, watching file descriptor 1; never destroyed.
LineReader& standardInput();

}  // namespace earshot
