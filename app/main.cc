// The program's entry: reads the command line, takes over the stop signals, builds the real
// platform (on the microphone, or on a sound file with --audio) and hands over to the start-up
// sequence.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/device_list.h"
#include "app/microphone_choice.h"
#include "app/options.h"
#include "app/startup.h"
#include "events/out.h"
#include "platform/audio_clock.h"
#include "platform/exit_guard.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/settling.h"
#include "platform/sndfile/file_microphone.h"
#include "platform/standard_streams.h"
#include "platform/stop_signals.h"
#include "platform/thread.h"

namespace {

// The speech engine exits on a fatal error or a failed allocation while it loads the model.
void reportNoRecognizer() {
  earshot::finish(1, {{"type", "error"}, {"code", "no_recognizer"}});
}

// Loads the recogniser; an exit of the engine's meanwhile is reported as no recogniser.
std::unique_ptr<earshot::Recognizer> makeRecognizer(earshot::Mode mode,
                                                    const std::vector<std::string>& phrases,
                                                    bool details) {
  earshot::ExitGuard engineExit(reportNoRecognizer);
  return earshot::makePocketSphinxRecognizer(mode, phrases, details);
}

// --audio: the file instead of the microphone, which no sound server needs to admit. At
// real-time pace; or with --fast on the clock that the file's audio drives, each step of it
// settled before the next (see FileMicrophone), so that a file gives the same events on every
// run.
void hearFile(earshot::Platform& platform, const std::string& path, bool fast) {
  using namespace earshot;
  platform.microphoneAllowed = [](const std::string&) { return true; };
  if (!fast) {
    platform.makeMicrophone = [path](const std::string&) {
      return std::make_unique<FileMicrophone>(path);
    };
    return;
  }
  static AudioClock audioClock;
  static Settling settling(waitUntilRecognizerIdle);
  static std::unique_ptr<MainLoop> settledLoop = settling.track(mainLoop());
  platform.clock = &audioClock;
  platform.mainLoop = settledLoop.get();
  platform.makeQueue = [](std::string label) {
    return settling.track(makeSerialQueue(std::move(label)));
  };
  platform.makeMicrophone = [path](const std::string&) {
    return std::make_unique<FileMicrophone>(
        path, audioClock, [](std::stop_token stop) { return settling.settle(stop); });
  };
}

// EX_USAGE of sysexits.h: the command was used incorrectly.
constexpr int kUsageStatus = 64;

// Prints what --help, --version or a wrong argument asks for; the exit status, or -1 to run.
int actOnCommandLine(const earshot::CommandLine& line) {
  using Action = earshot::CommandLine::Action;
  switch (line.action) {
    case Action::help:
      std::fputs(earshot::usage().c_str(), stdout);
      return 0;
    case Action::version:
      std::fputs(earshot::versionLine().c_str(), stdout);
      return 0;
    case Action::listDevices:
      return earshot::listDevices();
    case Action::misuse:
      std::fprintf(stderr, "earshot: %s\n%s", line.complaint.c_str(), earshot::usage().c_str());
      return kUsageStatus;
    case Action::run:
      break;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace earshot;
  openClosedStandardStreams();
  setThreadStackSize();
  blockStopSignals();
  CommandLine line =
      parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  int status = actOnCommandLine(line);
  if (status >= 0) return std::fflush(stdout) == 0 ? status : 1;

  // A host that has closed our standard output gets no more lines; the write fails and the
  // event is dropped, and the closed output ends the run like the end of input.
  signal(SIGPIPE, SIG_IGN);
  static Platform platform{
      .clock = &systemClock(),
      .mainLoop = &mainLoop(),
      .input = &standardInput(),
      .makeQueue = makeSerialQueue,
      .makeMicrophone = chooseMicrophone,
      .makeRecognizer = makeRecognizer,
      .microphoneAllowed = microphoneAllowed,
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  if (!line.audio.empty()) hearFile(platform, line.audio, line.fast);
  watchStopSignals([](int count) { onStopSignal(platform, count); });
  if (isatty(0)) {
    std::fputs(
        "earshot: type a JSON setup line such as {\"mode\":\"call\"}, or Enter for dictation\n",
        stderr);
  }
  // Start-up loads the model deeper than a shell's stack limit may let the first thread go, so
  // it and the main loop run on a thread with a stack of its own, the main thread from here on.
  runWithThreadStack([] { startUp(platform); });
  return 0;
}
