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

LineReader::Wait LineReader::waitForInput(int timeoutMs, int cancelFd) {
  if (fd_ < 0) return Wait::readable;  // poll would skip it and wait for ever; the read reports it
  // poll skips a negative descriptor: a missing eventfd or output to watch.
  pollfd fds[4] = {{fd_, POLLIN, 0}, {endFd_, POLLIN, 0}, {hangUpFd_, 0, 0}, {cancelFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 4, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::readable;  // let the read itself report the trouble
    if (n == 0 || (fds[3].revents & POLLIN)) return Wait::notNow;
    if (fds[1].revents & POLLIN) return Wait::ended;
    if (fds[2].revents & (POLLERR | POLLHUP)) return Wait::ended;
    if (fds[0].revents) return Wait::readable;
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

bool LineReader::fill(int timeoutMs, int cancelFd) {
  if (ended_) return false;
  if (begin_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  switch (waitForInput(timeoutMs, cancelFd)) {
    case Wait::readable:
      break;
    case Wait::ended:
      ended_ = true;
      return false;
    case Wait::notNow:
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

bool LineReader::holdsLine(std::size_t from,
                           const std::function<bool(const std::string&)>& wanted) const {
  auto unread = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
  auto lineStart = unread;
  for (auto newline = std::find(unread, buffer_.end(), '\n'); newline != buffer_.end();
       newline = std::find(lineStart, buffer_.end(), '\n')) {
    if (static_cast<std::size_t>(newline - unread) >= from) {
      std::string line(lineStart, newline);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (wanted(line)) return true;
    }
    lineStart = newline + 1;
  }
  return false;
}

void LineReader::markWritten() {
  while (buffer_.size() - begin_ < kMaxLineBytes && fill(0)) {
  }
  marked_ = buffer_.size() - begin_;
}

bool LineReader::watchFor(const std::function<bool(const std::string& line)>& wanted,
                          int cancelFd) {
  if (ended_) return false;
  // A host that writes more than a line's cap meanwhile is heard once the wait is over.
  while (buffer_.size() - begin_ < kMaxLineBytes + marked_) {
    if (!fill(-1, cancelFd)) return ended_;
    if (holdsLine(marked_, wanted)) return true;
  }
  return false;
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
