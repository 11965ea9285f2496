#include "platform/exit_guard.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace earshot {
namespace {

std::atomic<void (*)()> guarded{nullptr};

void onProcessExit() {
  if (void (*onExit)() = guarded.exchange(nullptr)) onExit();
}

}  // namespace

ExitGuard::ExitGuard(void (*onExit)()) {
  // Registered on first use, after the objects made so far: it runs before their destructors.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(onProcessExit); });
  guarded.store(onExit);
}

ExitGuard::~ExitGuard() {
  guarded.store(nullptr);
}

}  // namespace earshot
