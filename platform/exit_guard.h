// Turns an exit() that a library calls while a guard is alive (the speech engine exits on a
// fatal error or a failed allocation while it loads its model) into `onExit`, which reports
// the failure and ends the process itself (with status 1 if it cannot). Guards may overlap, with
// one handler; any thread may call exit().
#pragma once

namespace earshot {

class ExitGuard {
 public:
  using Handler = void (*)();

  explicit ExitGuard(Handler onExit);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

  // The handler of the guards alive, or null: for work that a guarded step hands to another
  // thread, which guards it the same way.
  static Handler current();
};

}  // namespace earshot
