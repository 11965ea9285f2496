#include "platform/exit_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace earshot {
namespace {

std::atomic<void (*)()> guarded{nullptr};
std::atomic<bool> reporting{false};

// The engine loads on two threads, which may both fail and call exit(): the first reports and
// ends the process; the second must not finish the exit, with the engine's status, meanwhile.
// The C library takes each exit handler off its list before running it, so that a second
// exit() finds the next copy of this one, which waits for the first.
constexpr int kConcurrentExits = 4;

void onProcessExit() {
  void (*onExit)() = guarded.load();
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

ExitGuard::ExitGuard(void (*onExit)()) {
  // Registered on first use, after the objects made so far: it runs before their destructors.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kConcurrentExits; ++i) std::atexit(onProcessExit);
  });
  guarded.store(onExit);
}

ExitGuard::~ExitGuard() {
  guarded.store(nullptr);
}

}  // namespace earshot
