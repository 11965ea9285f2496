// The writer of standard output: senders queue lines here and a thread of its own writes them
// to file descriptor 1, so that no sender ever waits for a host that is slow to read. A write
// error other than a closed reader ends the process at once with status 1. Made on first use
// and never destroyed; any thread may call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/line_queue.h"

namespace earshot {

class StdoutWriter {
 public:
  static StdoutWriter& instance();

  // Queues one line with its line feed; once the output is closed, the line is dropped.
  void send(std::string line);
  // The same for a partial result of `utterance`, which replaces its unwritten older one.
  void sendPartial(std::uint64_t utterance, std::string line);

  // Returns once every line queued so far has been written (or dropped on a closed reader).
  void waitUntilWritten();

  // Queues `last` and takes no line after them. Returns once everything queued is written (or
  // dropped on a closed reader), or at `deadline` if one is given and comes first, with the
  // status that the process is to end with: that of the first close. A later close without a
  // deadline never returns, since the first one ends the process.
  int close(std::vector<std::string> last, int status,
            std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  StdoutWriter();
  void run();

  std::mutex mutex_;
  // Signalled when a line is queued, and when the queue has been written out.
  std::condition_variable queued_;
  std::condition_variable drained_;
  LineQueue queue_;
  // Whether the writing thread runs; without it, lines are written as they are sent.
  bool threaded_ = false;
  // A line taken off the queue is being written.
  bool writing_ = false;
  bool closed_ = false;
  int status_ = 0;
};

}  // namespace earshot
