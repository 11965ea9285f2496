// The listener on the platform pieces that host applications choose between, for the
// end-to-end tests of those pieces until start-up offers them as options:
//   host_probe --list-devices
//   host_probe [--device NAME] [--alsa [NAME]] [--audio FILE [--fast]]
// Reads the setup line and writes events exactly as earshot does.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/startup.h"
#include "platform/alsa/alsa_microphone.h"
#include "platform/audio_clock.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/pulse/capture_sources.h"
#include "platform/pulse/microphone.h"
#include "platform/settling.h"
#include "platform/sndfile/file_microphone.h"

namespace earshot {
namespace {

// Prints one source a line: name, description, then the default and monitor flags as 0 or 1,
// parted by tabs. The result is 1 only when no list could be had; an empty list prints nothing and
// gives 0.
int listDevices() {
  auto sources = listCaptureSources();
  if (!sources) return 1;
  for (const CaptureSource& source : *sources) {
    std::printf("%s\t%s\t%d\t%d\n", source.name.c_str(), source.description.c_str(),
                source.isDefault, source.isMonitor);
  }
  return 0;
}

}  // namespace
}  // namespace earshot

int main(int argc, char** argv) {
  using namespace earshot;
  // With the signal ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::string device, audio;
  bool fast = false, alsa = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--list-devices") return listDevices();
    if (arg == "--fast") fast = true;
    if (arg == "--alsa") alsa = true;
    // The value is consumed here, so it is not itself read as an option: after --device, the word
    // --fast is a device name. An option in last place, with no value after it, is passed over.
    if ((arg == "--device" || arg == "--audio") && i + 1 < argc) {
      (arg == "--device" ? device : audio) = argv[++i];
    }
  }
  // The clock and the settling are static, so the lambdas below can use them without capturing
  // them. The settling must exist before the loop it tracks.
  static AudioClock audioClock;
  static Settling settling(waitUntilRecognizerIdle);
  static std::unique_ptr<MainLoop> trackedLoop = settling.track(mainLoop());
  bool onFile = !audio.empty();
  // Fast mode needs a file: --fast without --audio keeps the system clock, the plain main loop and
  // untracked queues.
  static Platform platform{
      .clock = onFile && fast ? static_cast<Clock*>(&audioClock) : &systemClock(),
      .mainLoop = onFile && fast ? trackedLoop.get() : &mainLoop(),
      .input = &standardInput(),
      .makeQueue =
          [onFile, fast](std::string label) {
            std::unique_ptr<Queue> queue = makeSerialQueue(std::move(label));
            return onFile && fast ? settling.track(std::move(queue)) : std::move(queue);
          },
      .makeMicrophone = [=]() -> std::unique_ptr<Microphone> {
        if (onFile && fast) {
          // The microphone settles through the same object that tracks the main loop and the
          // queues.
          return std::make_unique<FileMicrophone>(
              audio, audioClock, [](std::stop_token stop) { return settling.settle(stop); });
        }
        if (onFile) return std::make_unique<FileMicrophone>(audio);
        if (alsa) return makeAlsaMicrophone(device);
        return makePulseMicrophone(device);
      },
      .makeRecognizer =
          [](Mode mode, const std::vector<std::string>& phrases, bool details) {
            return makePocketSphinxRecognizer(mode, phrases, details);
          },
      .microphoneAllowed = [=] { return onFile || alsa || soundServerAdmitsUs(); },
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  startUp(platform);
  return 0;
}
