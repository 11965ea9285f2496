#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "listener/listener.h"
#include "protocol/protocol.h"
#include "setup/setup.h"

namespace earshot {

namespace {

Setup setup;
std::shared_ptr<Listener> listener;
// Set on the main thread once the listener has opened the microphone and said "listening";
// read by the signal watcher. Until then a stop signal ends the run at once, also while the
// sound server is slow to answer.
std::atomic<bool> listening;

void launch(Platform& platform, std::unique_ptr<Recognizer> recognizer) {
  listener = std::make_shared<Listener>(setup, std::move(recognizer), platform,
                                        [](const Ending& ending) { finish(ending); });
  listener->run();
  listening = true;
  platform.mainLoop->run();
}

}  // namespace

void startUp(Platform& platform, bool wordDetails, const std::string& model) {
  listening = false;
  PAUSE_SECONDS = 1.2;
  std::vector<std::string> problems;
  setup = readSetup(*platform.input, &problems, platform.unnamedMode);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "earshot: setup line: %s\n", problem.c_str());
  }
  if (wordDetails) setup.details = true;

  std::unique_ptr<Recognizer> recognizer =
      platform.makeRecognizer({.model = setup.model.empty() ? model : setup.model,
                               .language = setup.language,
                               .mode = setup.mode,
                               .phrases = setup.words,
                               .details = setup.details,
                               .partials = !wordDetails});
  // Recognition never leaves the machine, so only the microphone needs a permission: the
  // sound server's own.
  if (!recognizer) {
    finish(protocol::errorEnding(ErrorCode::noRecognizer));
  } else if (!platform.microphoneAllowed(setup.device)) {
    finish(protocol::deniedEnding());
  } else {
    launch(platform, std::move(recognizer));
  }
}

void onStopSignal(Platform& platform, int count) {
  if (count == 1 && listening) {
    platform.input->end();
  } else {
    finishNow(0);
  }
}

}  // namespace earshot
