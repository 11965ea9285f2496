#include "platform/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace earshot {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGXCPU};

// The pipe from the handlers to the watcher; -1 before takeStopSignals, or when it failed.
int signalReadEnd = -1;
int signalWriteEnd = -1;

// Lock-free, so that the handler may count.
std::atomic<std::uint64_t> continued{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void writeToPipe(int signal) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  // The write end does not block: with the pipe full, as many requests are waiting already.
  ssize_t ignored = ::write(signalWriteEnd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void countContinue(int) {
  continued.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t timesContinued() {
  return continued.load(std::memory_order_relaxed);
}

void restoreDefaultStopSignals() {
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == writeToPipe) {
      ::signal(signal, SIG_DFL);
    }
  }
}

void takeStopSignals() {
  // A stopped process goes on whatever its handler of SIGCONT does.
  struct sigaction onContinue {};
  onContinue.sa_handler = countContinue;
  onContinue.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &onContinue, nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  signalReadEnd = ends[0];
  signalWriteEnd = ends[1];
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = writeToPipe;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

void watchStopSignals(std::function<void(int count)> onSignal) {
  if (signalReadEnd < 0) return;
  try {
    std::thread([fd = signalReadEnd, onSignal = std::move(onSignal)] {
      int count = 0;
      bool cpuLimitSeen = false;
      while (true) {
        unsigned char signal;
        ssize_t n = ::read(fd, &signal, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        if (signal == SIGXCPU) {
          if (cpuLimitSeen) continue;
          cpuLimitSeen = true;
        }
        onSignal(++count);
      }
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had
    restoreDefaultStopSignals();
  }
}

}  // namespace earshot
