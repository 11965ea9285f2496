#include "platform/exit_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace earshot {
namespace {

// The handler of the guards alive, and how many are: guards overlap while the engine finishes
// loading on its own thread (they share the one handler).
std::mutex guardsLock;
ExitGuard::Handler guarded = nullptr;
int alive = 0;
std::atomic<bool> reporting{false};

// The engine loads on two threads, which may both fail and call exit(): the first reports and
// ends the process; the second must not finish the exit, with the engine's status, meanwhile.
// The C library takes each exit handler off its list before running it, so that a second
// exit() finds the next copy of this one, which waits for the first.
constexpr int kConcurrentExits = 4;

ExitGuard::Handler currentHandler() {
  std::lock_guard lock(guardsLock);
  return guarded;
}

void onProcessExit() {
  ExitGuard::Handler onExit = currentHandler();
  if (onExit == nullptr) return;
  if (reporting.exchange(true)) {
    for (;;) pause();
  }
  try {
    onExit();
  } catch (...) {
    // Out of memory even to report: the process must still end, and not through the thread's
    // own exception handling (a std::async thread would keep it and return).
  }
  _exit(1);
}

}  // namespace

ExitGuard::ExitGuard(Handler onExit) {
  // Registered on first use, after the objects made so far: it runs before their destructors.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kConcurrentExits; ++i) std::atexit(onProcessExit);
  });
  std::lock_guard lock(guardsLock);
  guarded = onExit;
  ++alive;
}

ExitGuard::~ExitGuard() {
  std::lock_guard lock(guardsLock);
  if (--alive == 0) guarded = nullptr;
}

ExitGuard::Handler ExitGuard::current() {
  return currentHandler();
}

}  // namespace earshot
