// Turns an exit() that a library calls while a guard is alive (the speech engine exits on a
// fatal error or a failed allocation while it loads its model) into `onExit`, which reports
// the failure and ends the process itself (with status 1 if it cannot). One guard at a time; any
// thread may call exit().
#pragma once

namespace earshot {

class ExitGuard {
 public:
  explicit ExitGuard(void (*onExit)());
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
};

}  // namespace earshot
