#include "platform/pulse/quiet_log.h"

#include <dlfcn.h>

namespace earshot {

namespace {

// libpulse logs through its companion library, which prints errors and warnings (a missing
// cookie, a refused connection) to standard error and has no public switch for it. Its log
// target functions are exported, so look them up where libpulse loaded them and choose the
// "null" target; if a future libpulse drops them, nothing happens.
bool routeLogToNull() {
  using ParseTarget = void* (*)(const char*);
  using SetTarget = int (*)(void*);
  using FreeTarget = void (*)(void*);
  auto parse = reinterpret_cast<ParseTarget>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
  auto set = reinterpret_cast<SetTarget>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
  auto release = reinterpret_cast<FreeTarget>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
  if (parse == nullptr || set == nullptr || release == nullptr) return false;
  void* target = parse("null");
  if (target == nullptr) return false;
  bool done = set(target) == 0;
  release(target);
  return done;
}

}  // namespace

void silenceLibpulseLog() {
  static const bool silenced = routeLogToNull();
  (void)silenced;
}

}  // namespace earshot
