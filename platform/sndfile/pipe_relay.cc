#include "platform/sndfile/pipe_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace earshot {
namespace {

constexpr std::size_t kChunkBytes = 16384;

}  // namespace

PipeRelay::PipeRelay(int source) : source_(source), wake_(::eventfd(0, EFD_CLOEXEC)) {
  int ends[2];
  if (wake_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  // The reader waits on its end; the relay never does on its own, so that a stop reaches it.
  ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token stop) { relay(stop); });
}

PipeRelay::~PipeRelay() {
  stop();
  if (writeEnd_ >= 0) ::close(writeEnd_);
  if (wake_ >= 0) ::close(wake_);
  ::close(source_);
}

void PipeRelay::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool PipeRelay::waitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void PipeRelay::relay(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  });
  char chunk[kChunkBytes];
  while (!stop.stop_requested() && waitFor(source_, POLLIN)) {
    ssize_t n = ::read(source_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The source's end, or a read error, which ends it too.
    if (n <= 0 || !pass(chunk, static_cast<std::size_t>(n))) break;
  }
  // The reader finds the end of the file.
  ::close(writeEnd_);
  writeEnd_ = -1;
}

bool PipeRelay::pass(const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(writeEnd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitFor(writeEnd_, POLLOUT)) return false;
      continue;
    }
    if (n <= 0) return false;  // the reader is gone
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace earshot
