#include "app/startup.h"

#include <memory>

#include "events/out.h"
#include "listener/listener.h"
#include "setup/setup.h"

namespace earshot {

namespace {

Setup setup;
std::shared_ptr<Listener> listener;

void launch(Platform& platform, std::unique_ptr<Recognizer> recognizer) {
  listener = std::make_shared<Listener>(setup, std::move(recognizer), platform);
  listener->run();
  platform.mainLoop->run();
}

}  // namespace

void startUp(Platform& platform) {
  PAUSE_SECONDS = 1.2;
  setup = readSetup(*platform.input);

  std::unique_ptr<Recognizer> recognizer = platform.makeRecognizer(setup.mode, setup.words);
  if (!recognizer) {
    Out::send({{"type", "error"}, {"code", "no_recognizer"}});
    finish(1);
    return;
  }
  // Recognition never leaves the machine, so only the microphone needs a permission: the
  // sound server's own.
  if (!platform.microphoneAllowed()) {
    Out::send({{"type", "denied"}, {"what", "microphone"}});
    finish(2);
    return;
  }
  launch(platform, std::move(recognizer));
}

}  // namespace earshot
