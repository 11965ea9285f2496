#include "base/stoppable_sleep.h"

#include <condition_variable>
#include <mutex>

namespace earshot {

bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The wait gives the predicate's value, false either way, so the stop token says which came.
  never.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace earshot
