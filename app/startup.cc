#include "app/startup.h"

#include <atomic>
#include <memory>
#include <semaphore>

#include "events/out.h"
#include "listener/listener.h"
#include "setup/setup.h"

namespace earshot {

namespace {

Setup setup;
std::counting_semaphore<>* asked;
bool speechOk;
bool micOk;
std::shared_ptr<Listener> listener;
// Set on the main thread just before the listener starts; read by the signal watcher.
std::atomic<bool> launched;

void onSpeechAuthorization(AuthorizationStatus status) {
  speechOk = status == AuthorizationStatus::authorized;
  asked->release();
}

void onMicrophoneAccess(bool granted) {
  micOk = granted;
  asked->release();
}

void launch(Platform& platform, std::shared_ptr<SpeechRecognizer> recognizer) {
  launched = true;
  listener = std::make_shared<Listener>(setup, std::move(recognizer), platform);
  listener->run();
  platform.mainLoop->run();
}

}  // namespace

void startUp(Platform& platform) {
  launched = false;
  PAUSE_SECONDS = 1.2;
  setup = readSetup(*platform.input);

  std::shared_ptr<SpeechRecognizer> recognizer = platform.makeRecognizer("en-US");
  if (!recognizer) {
    finish(1, {{"type", "error"}, {"code", "no_recognizer"}});
    return;
  }
  if (!recognizer->supportsOnDeviceRecognition()) {
    finish(1, {{"type", "error"}, {"code", "no_on_device_recognizer"}});
    return;
  }

  // One for the process, never destroyed: a permission thread may still hold it when the
  // process exits. Made once, so that a second start-up (in tests) leaks nothing.
  static auto* const semaphore = new std::counting_semaphore<>(0);
  asked = semaphore;
  speechOk = false;
  platform.requestSpeechAuthorization(onSpeechAuthorization);
  asked->acquire();
  if (!speechOk) {
    finish(2, {{"type", "denied"}, {"what", "speech"}});
    return;
  }

  micOk = false;
  platform.requestMicrophoneAccess(onMicrophoneAccess);
  asked->acquire();
  if (!micOk) {
    finish(2, {{"type", "denied"}, {"what", "microphone"}});
    return;
  }

  launch(platform, std::move(recognizer));
}

void onStopSignal(Platform& platform, int count) {
  if (count == 1 && launched) {
    platform.input->end();
  } else {
    finish(0);
  }
}

}  // namespace earshot
