// The program's entry: builds the real platform and hands over to the start-up sequence.
#include <signal.h>

#include <thread>

#include "app/startup.h"
#include "events/out.h"
#include "platform/exit_guard.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/pulse/engine.h"
#include "platform/thread.h"

namespace {

// The speech engine exits on a fatal error or a failed allocation while it loads the model.
void reportNoRecognizer() {
  using namespace earshot;
  Out::send({{"type", "error"}, {"code", "no_recognizer"}});
  finish(1);
}

// Loads the recogniser; an exit of the engine's meanwhile is reported as no recogniser.
std::shared_ptr<earshot::SpeechRecognizer> makeRecognizer(const std::string& locale) {
  earshot::ExitGuard engineExit(reportNoRecognizer);
  return earshot::makePocketSphinxRecognizer(locale, earshot::mainLoop());
}

}  // namespace

int main() {
  using namespace earshot;
  setThreadStackSize();
  // A host that has closed our standard output gets no more lines; the write fails and the
  // event is dropped, and the closed output ends the run like the end of input.
  signal(SIGPIPE, SIG_IGN);
  static Platform platform{
      .clock = &systemClock(),
      .mainLoop = &mainLoop(),
      .input = &standardInput(),
      .makeQueue = makeSerialQueue,
      .makeEngine = makePulseEngine,
      .makeRecognizer = makeRecognizer,
      .requestSpeechAuthorization = requestSpeechAuthorization,
      .requestMicrophoneAccess = requestMicrophoneAccess,
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  startUp(platform);
  return 0;
}
