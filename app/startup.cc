#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "listener/listener.h"
#include "protocol/out.h"
#include "setup/setup.h"

namespace earshot {

namespace {

Setup setup;
std::shared_ptr<Listener> listener;
// Set on the main thread just before the listener starts; read by the signal watcher.
std::atomic<bool> launched;

void launch(Platform& platform, std::unique_ptr<Recognizer> recognizer) {
  launched = true;
  listener = std::make_shared<Listener>(setup, std::move(recognizer), platform);
  listener->run();
  platform.mainLoop->run();
}

}  // namespace

void startUp(Platform& platform, bool wordDetails) {
  launched = false;
  PAUSE_SECONDS = 1.2;
  std::vector<std::string> problems;
  setup = readSetup(*platform.input, &problems);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "earshot: setup line: %s\n", problem.c_str());
  }
  if (wordDetails) setup.details = true;

  std::unique_ptr<Recognizer> recognizer =
      platform.makeRecognizer(setup.mode, setup.words, setup.details);
  if (!recognizer) {
    finish(1, {{"type", "error"}, {"code", "no_recognizer"}});
    return;
  }
  // Recognition never leaves the machine, so only the microphone needs a permission: the
  // sound server's own.
  if (!platform.microphoneAllowed(setup.device)) {
    finish(2, {{"type", "denied"}, {"what", "microphone"}});
    return;
  }
  launch(platform, std::move(recognizer));
}

void onStopSignal(Platform& platform, int count) {
  if (count == 1 && launched) {
    platform.input->end();
  } else {
    finishNow(0);
  }
}

}  // namespace earshot
