#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "listener/listener.h"
#include "listener/stop_command.h"
#include "protocol/protocol.h"
#include "setup/setup.h"

namespace earshot {

namespace {

Setup setup;
std::shared_ptr<Listener> listener;
// The platform that the listener is given: the microphones it makes watch for a stop while
// they open.
Platform watched;
// Set on the main thread once the listener has opened the microphone and said "listening";
// read by the signal watcher. Until then a stop signal ends the run at once, also while the
// sound server is slow to answer.
std::atomic<bool> listening;

// A sound server that takes the connection and then says nothing keeps start-up waiting for its
// answer, for seconds: a stop line or the end of input meanwhile ends the run at once, with
// "ended", as a stop signal would.
void whileWatchingForStop(Platform& platform, const std::function<void()>& wait) {
  whileWatchingForStop(*platform.input, platform.endOfInputStops, wait,
                       [] { finish(protocol::normalEnding()); });
}

// A microphone whose open() watches for a stop.
class WatchedMicrophone final : public Microphone {
 public:
  WatchedMicrophone(Platform& platform, std::unique_ptr<Microphone> microphone)
      : platform_(platform), microphone_(std::move(microphone)) {}
  MicrophoneStatus open(CaptureHandlers handlers) override {
    MicrophoneStatus status = MicrophoneStatus::none;
    whileWatchingForStop(platform_, [&] { status = microphone_->open(std::move(handlers)); });
    return status;
  }
  void close() override { microphone_->close(); }

 private:
  Platform& platform_;
  const std::unique_ptr<Microphone> microphone_;
};

void launch(Platform& platform, std::unique_ptr<Recognizer> recognizer) {
  watched = platform;
  watched.makeMicrophone = [&platform](const std::string& device) -> std::unique_ptr<Microphone> {
    return std::make_unique<WatchedMicrophone>(platform, platform.makeMicrophone(device));
  };
  listener = std::make_shared<Listener>(setup, std::move(recognizer), watched,
                                        [](const Ending& ending) { finish(ending); });
  listener->run();
  listening = true;
  platform.mainLoop->run();
}

bool microphoneAllowed(Platform& platform) {
  bool allowed = false;
  whileWatchingForStop(platform, [&] { allowed = platform.microphoneAllowed(setup.device); });
  return allowed;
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
  } else if (!microphoneAllowed(platform)) {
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
