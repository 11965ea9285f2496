// A sleep that a stop request cuts short: the pacing and retry pauses of the microphones'
// capture threads, which close() must be able to end at once. Any thread may call it.
#pragma once

#include <chrono>
#include <stop_token>

namespace earshot {

// Sleeps until `deadline`; false when `stop` is requested first (or already was).
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

}  // namespace earshot
