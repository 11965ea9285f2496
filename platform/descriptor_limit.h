// The process's limit on open file descriptors (RLIMIT_NOFILE), of which a run needs about
// kDescriptorsNeeded: the speech model's files, the sound server's connection and shared
// memory, the pipes and eventfds of its threads. Below it the libraries fail in their own ways
// (a model that does not load, a file that does not open), so the failure is named. Called from
// the main thread.
#pragma once

#include <string>

namespace earshot {

inline constexpr unsigned kDescriptorsNeeded = 16;

// Raises the soft limit to kDescriptorsNeeded where it is lower and the hard limit allows.
void raiseDescriptorLimit();

// "the limit of 8 open files (ulimit -n) is too low: earshot needs about 16" when the limit is
// below kDescriptorsNeeded; empty when it is not.
std::string descriptorShortage();

}  // namespace earshot
