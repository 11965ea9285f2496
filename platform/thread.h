// The stack of every thread the process starts, its own and its libraries': a fixed size
// rather than one derived from the stack limit of the shell, which can be too small for the
// recogniser's and the capture's threads (`ulimit -s 64`), and for loading the model (`ulimit -s
// 48`). Call setThreadStackSize once, first thing in main(); runWithThreadStack from main().
#pragma once

#include <cstddef>
#include <functional>

namespace earshot {

inline constexpr std::size_t kThreadStackBytes = 8 << 20;

// False when the default could not be set; threads then get the system's default.
bool setThreadStackSize(std::size_t bytes = kThreadStackBytes);

// Runs `body` on a new thread with a stack of `bytes` and waits for it to return; on the
// calling thread itself when no such thread can be had.
void runWithThreadStack(const std::function<void()>& body, std::size_t bytes = kThreadStackBytes);

}  // namespace earshot
