// SIGTERM, SIGINT, SIGHUP and SIGXCPU, the signals that ask a run to end. A process-wide handler
// writes each into a pipe, on whichever thread the kernel picks (a library's own threads among
// them), and a watcher thread of its own reads the pipe and hands the signal on. Besides, the
// handler of SIGCONT counts the times the process went on after a stop. Set up once, on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>

namespace earshot {

// Installs the handlers, first thing in main. A signal that the parent process left ignored
// (as nohup does for SIGHUP) stays ignored. Until watchStopSignals() starts, a signal waits in
// the pipe.
void takeStopSignals();

// Starts the watcher thread, which calls `onSignal` there for each signal with the number of
// stop requests so far (1, 2, ...). The soft CPU limit repeats SIGXCPU every second of CPU time
// until the hard limit ends the process: its repeats are not counted. Call once.
void watchStopSignals(std::function<void(int count)> onSignal);

// How many times the process has gone on after being stopped (SIGSTOP, SIGTSTP) since
// takeStopSignals(): the capture threads learn so that audio may have been lost meanwhile. Any
// thread.
std::uint64_t timesContinued();

// Gives the signals that takeStopSignals() took their default action back, for a run that
// watches none: each then ends the process at once. One the parent left ignored stays so.
void restoreDefaultStopSignals();

}  // namespace earshot
