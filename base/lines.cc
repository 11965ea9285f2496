#include "base/lines.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace earshot {
namespace {

constexpr std::size_t kChunkBytes = 4096;

}  // namespace

LineReader::LineReader(int fd, int hangUpFd)
    : fd_(fd), hangUpFd_(hangUpFd), endFd_(::eventfd(0, EFD_CLOEXEC)) {}

LineReader::~LineReader() {
  if (endFd_ >= 0) ::close(endFd_);
}

void LineReader::end() {
  // Any count makes the descriptor readable; a write fails only on an overflowing counter.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(endFd_, &one, sizeof one);
}

bool LineReader::waitForInput() {
  if (fd_ < 0) return true;  // poll would skip it and wait for ever; the read reports it
  // poll skips a negative descriptor: a missing eventfd or output to watch.
  pollfd fds[3] = {{fd_, POLLIN, 0}, {endFd_, POLLIN, 0}, {hangUpFd_, 0, 0}};
  while (true) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read itself report the trouble
    if (fds[1].revents & POLLIN) return false;
    if (fds[2].revents & (POLLERR | POLLHUP)) return false;
    if (fds[0].revents) return true;
    if (fds[2].revents & POLLNVAL) fds[2].fd = -1;  // nothing to watch; stop asking
  }
}

void LineReader::waitForEnd() {
  pollfd fds[2] = {{endFd_, POLLIN, 0}, {hangUpFd_, 0, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & (POLLERR | POLLHUP)) return;
    if (fds[1].revents & POLLNVAL) fds[1].fd = -1;
  }
}

bool LineReader::fill() {
  if (ended_) return false;
  if (begin_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  if (!waitForInput()) {
    ended_ = true;
    return false;
  }
  std::size_t old = buffer_.size();
  buffer_.resize(old + kChunkBytes);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old, kChunkBytes);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n <= 0) ended_ = true;
  return n > 0;
}

std::optional<std::string> LineReader::readLine() {
  // One byte beyond the cap is kept so that a CR of a line of exactly the cap can be removed.
  constexpr std::size_t kKept = kMaxLineBytes + 1;
  std::string line;
  bool sawBytes = false;
  std::size_t dropped = 0;
  while (true) {
    auto unread = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto newline = std::find(unread, buffer_.end(), '\n');
    std::size_t room = kKept - line.size();
    auto length = static_cast<std::size_t>(newline - unread);
    line.append(unread, unread + static_cast<std::ptrdiff_t>(std::min(room, length)));
    dropped += length - std::min(room, length);
    if (newline != buffer_.end()) {
      begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    sawBytes = sawBytes || unread != buffer_.end();
    begin_ = buffer_.size();
    if (dropped > kMaxDroppedBytes) {
      ended_ = true;
      break;
    }
    if (!fill()) {
      if (!sawBytes) return std::nullopt;
      break;
    }
  }
  if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
  return text::repairUtf8(line);
}

LineReader& standardInput() {
  static LineReader* reader = new LineReader(0, 1);
  return *reader;
}

}  // namespace earshot
