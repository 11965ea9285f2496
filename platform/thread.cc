#include "platform/thread.h"

#include <pthread.h>

namespace earshot {

// The process-wide default attributes apply to every pthread_create without attributes, which
// is how std::thread, std::async and libpulse start their threads.
bool setThreadStackSize(std::size_t bytes) {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return false;
  bool set = pthread_attr_setstacksize(&attributes, bytes) == 0 &&
             pthread_setattr_default_np(&attributes) == 0;
  pthread_attr_destroy(&attributes);
  return set;
}

void runWithThreadStack(const std::function<void()>& body, std::size_t bytes) {
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    auto run = [](void* work) -> void* {
      (*static_cast<const std::function<void()>*>(work))();
      return nullptr;
    };
    started =
        pthread_attr_setstacksize(&attributes, bytes) == 0 &&
        pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    body();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace earshot
