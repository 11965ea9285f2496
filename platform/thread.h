// The stack of every thread the process starts, its own and its libraries': a fixed size
// rather than one derived from the stack limit of the shell, which can be too small for the
// recogniser's and the capture's threads (`ulimit -s 64`). Call once, first thing in main().
#pragma once

#include <cstddef>

namespace earshot {

inline constexpr std::size_t kThreadStackBytes = 8 << 20;

// False when the default could not be set; threads then get the system's default.
bool setThreadStackSize(std::size_t bytes = kThreadStackBytes);

}  // namespace earshot
