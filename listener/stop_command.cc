/*
 * Recognises the stop line and waits for it in two ways. waitForStop blocks its caller, reading
 * line by line; whileWatchingForStop keeps the caller in `wait` while a second thread watches the
 * input. The two threads share an eventfd, written once `wait` returns, and the join keeps the
 * captured references valid.
 */
#include "listener/stop_command.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/text.h"

namespace earshot {

bool isStopLine(const std::string& line) {
  return text::equivalent(text::trimWhitespace(line), "stop");
}

void waitForStop(LineReader& input, bool endOfInputStops) {
  while (std::optional<std::string> line = input.readLine()) {
    if (isStopLine(*line)) return;
  }
  if (!endOfInputStops) input.waitForEnd();
}

void whileWatchingForStop(LineReader& input, bool endOfInputStops,
                          const std::function<void()>& wait, const std::function<void()>& stop) {
  int cancel = endOfInputStops ? ::eventfd(0, EFD_CLOEXEC) : -1;
  // Also taken when `endOfInputStops` is false, which leaves -1 here.
  if (cancel < 0) {
    wait();
    return;
  }
  input.markWritten();
  auto stuckAt = std::chrono::steady_clock::now() + kServerStuckAfter;
  std::optional<std::thread> watcher;
  try {
    watcher.emplace([&input, &stop, cancel, stuckAt] {
      if (!input.watchFor(isStopLine, cancel)) return;
      // Until the wait is stuck, the stop is left for the run, which may yet listen.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(stuckAt - std::chrono::steady_clock::now());
      pollfd cancelled{cancel, POLLIN, 0};
      int n;
      do {
        // A stop seen 300 ms in waits up to 700 ms more; one seen at 1200 ms gives -200, raised to
        // 0 because poll takes a negative timeout as endless.
        n = ::poll(&cancelled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (n < 0 && errno == EINTR);
      // Zero means the time ran out with `wait` still going.
      if (n == 0) stop();
    });
  } catch (const std::system_error&) {
  }
  wait();
  // Nothing reads the count back, so the descriptor stays readable for a poll that starts later.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(cancel, &one, sizeof one);
  if (watcher) watcher->join();
  ::close(cancel);
}

}  // namespace earshot
