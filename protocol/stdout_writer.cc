#include "protocol/stdout_writer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace earshot {
namespace {

// Nothing more can be written, so the run cannot go on: standard error says why.
[[noreturn]] void failWriting(int error) {
  std::string message = "earshot: cannot write to standard output (";
  message += strerrordesc_np(error) ? strerrordesc_np(error) : "unknown error";
  message += "); the run ends\n";
  [[maybe_unused]] ssize_t n = ::write(2, message.data(), message.size());
  _exit(1);
}

// Writes the whole line to file descriptor 1, waiting for room as long as the host takes. A
// closed reader drops the line: the host is gone, and the input ends with it (see LineReader).
void writeLine(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(1, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int error = n == 0 ? EIO : errno;
    if (error == EINTR) continue;
    if (error == EPIPE) return;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A host may hand over a non-blocking descriptor.
      pollfd ready = {1, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    failWriting(error);
  }
}

}  // namespace

StdoutWriter& StdoutWriter::instance() {
  static StdoutWriter* writer = new StdoutWriter;
  return *writer;
}

StdoutWriter::StdoutWriter() {
  try {
    std::thread([this] { run(); }).detach();
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread to be had (too little memory, as when a failed load ends the run): each
    // sender writes its lines itself.
  }
}

void StdoutWriter::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!threaded_) return writeLine(line);
  queue_.push(std::move(line));
  queued_.notify_one();
}

void StdoutWriter::sendPartial(std::uint64_t utterance, std::string line) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!threaded_) return writeLine(line);
  queue_.pushPartial(utterance, std::move(line));
  queued_.notify_one();
}

void StdoutWriter::waitUntilWritten() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

int StdoutWriter::close(std::vector<std::string> last, int status,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (!closed_) {
    closed_ = true;
    status_ = status;
    for (std::string& line : last) {
      if (threaded_) {
        queue_.push(std::move(line));
      } else {
        writeLine(line);
      }
    }
    queued_.notify_one();
  } else if (!deadline) {
    while (true) drained_.wait(lock);
  }
  auto written = [this] { return queue_.empty() && !writing_; };
  if (deadline) {
    drained_.wait_until(lock, *deadline, written);
  } else {
    drained_.wait(lock, written);
  }
  return status_;
}

void StdoutWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [this] { return !queue_.empty(); });
    std::string line = *queue_.pop();
    writing_ = true;
    lock.unlock();
    writeLine(line);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace earshot
