#include "app/startup.h"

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

void onSpeechAuthorization(AuthorizationStatus status) {
  speechOk = status == AuthorizationStatus::authorized;
  asked->release();
}

void onMicrophoneAccess(bool granted) {
  micOk = granted;
  asked->release();
}

void launch(Platform& platform, std::shared_ptr<SpeechRecognizer> recognizer) {
  listener = std::make_shared<Listener>(setup, std::move(recognizer), platform);
  listener->run();
  platform.mainLoop->run();
}

}  // namespace

void startUp(Platform& platform) {
  PAUSE_SECONDS = 1.2;
  setup = readSetup(*platform.input);

  std::shared_ptr<SpeechRecognizer> recognizer = platform.makeRecognizer("en-US");
  if (!recognizer) {
    Out::send({{"type", "error"}, {"code", "no_recognizer"}});
    finish(1);
    return;
  }
  if (!recognizer->supportsOnDeviceRecognition()) {
    Out::send({{"type", "error"}, {"code", "no_on_device_recognizer"}});
    finish(1);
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
    Out::send({{"type", "denied"}, {"what", "speech"}});
    finish(2);
    return;
  }

  micOk = false;
  platform.requestMicrophoneAccess(onMicrophoneAccess);
  asked->acquire();
  if (!micOk) {
    Out::send({{"type", "denied"}, {"what", "microphone"}});
    finish(2);
    return;
  }

  launch(platform, std::move(recognizer));
}

}  // namespace earshot
