// The program's entry: builds the real platform and hands over to the start-up sequence.
#include <thread>

#include "app/startup.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/pulse/engine.h"

int main() {
  using namespace earshot;
  static Platform platform{
      .clock = &systemClock(),
      .mainLoop = &mainLoop(),
      .input = &standardInput(),
      .makeQueue = makeSerialQueue,
      .makeEngine = makePulseEngine,
      .makeRecognizer =
          [](const std::string& locale) { return makePocketSphinxRecognizer(locale, mainLoop()); },
      .requestSpeechAuthorization = requestSpeechAuthorization,
      .requestMicrophoneAccess = requestMicrophoneAccess,
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  startUp(platform);
  return 0;
}
