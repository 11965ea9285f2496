// The program's entry: builds the real platform and hands over to the start-up sequence.
#include <signal.h>

#include <thread>

#include "app/startup.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/pulse/microphone.h"

int main() {
  using namespace earshot;
  // A host that has closed our standard output gets no more lines; the write fails and the
  // event is dropped, and the closed output ends the run like the end of input.
  signal(SIGPIPE, SIG_IGN);
  static Platform platform{
      .clock = &systemClock(),
      .mainLoop = &mainLoop(),
      .input = &standardInput(),
      .makeQueue = makeSerialQueue,
      .makeMicrophone = [] { return makePulseMicrophone(); },
      .makeRecognizer =
          [](Mode mode, const std::vector<std::string>& phrases) {
            return makePocketSphinxRecognizer(mode, phrases);
          },
      .microphoneAllowed = soundServerAdmitsUs,
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  startUp(platform);
  return 0;
}
