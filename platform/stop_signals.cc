#include "platform/stop_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace earshot {
namespace {

// The signals blocked by blockStopSignals: those the parent did not leave ignored.
sigset_t& watched() {
  static sigset_t set;
  return set;
}

}  // namespace

void blockStopSignals() {
  sigemptyset(&watched());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched(), signal);
  }
  pthread_sigmask(SIG_BLOCK, &watched(), nullptr);
}

void watchStopSignals(std::function<void(int count)> onSignal) {
  int fd = signalfd(-1, &watched(), SFD_CLOEXEC);
  if (fd < 0) {
    // Without a watcher the signals keep their default action: they end the process at once.
    pthread_sigmask(SIG_UNBLOCK, &watched(), nullptr);
    return;
  }
  std::thread([fd, onSignal = std::move(onSignal)] {
    int count = 0;
    signalfd_siginfo info;
    while (true) {
      ssize_t n = ::read(fd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) return;
      onSignal(++count);
    }
  }).detach();
}

}  // namespace earshot
