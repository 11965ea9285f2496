// SIGTERM, SIGINT and SIGHUP, the signals that ask a run to end, taken without a handler:
// blockStopSignals() masks them in the calling thread, and so in every thread created after it;
// watchStopSignals() then reads them from a signalfd on a thread of its own.
#pragma once

#include <functional>

namespace earshot {

// Call on the main thread before any other thread exists. A signal that the parent process
// left ignored (as nohup does for SIGHUP) stays ignored and is not watched.
void blockStopSignals();

// Starts the watcher thread, which calls `onSignal` there for each signal with the number of
// signals so far (1, 2, ...). Call once, on the thread that called blockStopSignals(), before
// it creates any other thread.
void watchStopSignals(std::function<void(int count)> onSignal);

}  // namespace earshot
