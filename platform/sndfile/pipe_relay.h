// Copies a source that may keep its reader waiting for ever (a FIFO nobody writes, a device)
// into a pipe of its own, on a thread of its own, so that the wait can be ended: stop() closes
// the pipe, and a read waiting on it then finds the end of the file. FileMicrophone owns one
// for a sound file that is not a regular file; its owner calls stop() from any thread but the
// relay's.
#pragma once

#include <cstddef>
#include <stop_token>
#include <thread>

namespace earshot {

class PipeRelay {
 public:
  // Takes over `source`, a descriptor opened with O_NONBLOCK.
  explicit PipeRelay(int source);
  ~PipeRelay();
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;

  // Where the source's bytes come out, ending where the source ends or at stop(); -1 when no
  // pipe could be made. Its reader owns it and closes it.
  int readEnd() const { return readEnd_; }
  // Ends the pipe for its reader and waits until the relay's thread has ended.
  void stop();

 private:
  // The thread's body.
  void relay(std::stop_token stop);
  // Waits until `fd` is ready for `events`; false once stop is requested first.
  bool waitFor(int fd, short events);
  // Writes all of `bytes` into the pipe; false when the reader is gone or stop is requested.
  bool pass(const char* bytes, std::size_t size);

  const int source_;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  int wake_ = -1;  // an eventfd that a stop request makes readable
  std::jthread thread_;
};

}  // namespace earshot
