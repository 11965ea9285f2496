// The platform of a run that hears a sound file (--audio) instead of a microphone, built in
// this one place. With --fast its time is the file's audio, and the file's reader goes on only
// once everything that the audio so far has caused is settled (see Settling): then the same
// file gives the same lines on every run. Built once, on the main thread, before start-up; it
// lives for the rest of the process.
#pragma once

#include <string>

#include "platform/platform.h"

namespace earshot {

// The platform of a run on the file at `path`: `live`'s input, recogniser and threads, with the
// file as the microphone, which needs no sound server's permission; the end of standard input
// does not end the run. A file that cannot be read is reported on standard error at once (not
// after the setup line) and gives no microphone. At real-time pace; with `fast`, as fast as the
// listener takes it, on a clock that the file's audio drives, where the only queues, main loop
// and clock to be had are the settled ones: an asynchronous hop of the listener's must go
// through them, or the run's lines would depend on the timing of threads.
Platform& fileRunPlatform(const Platform& live, const std::string& path, bool fast);

}  // namespace earshot
