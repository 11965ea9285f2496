#include "app/file_run.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/audio_clock.h"
#include "base/settling.h"
#include "platform/descriptor_limit.h"
#include "platform/sndfile/file_microphone.h"
#include "protocol/out.h"

namespace earshot {
namespace {

// A file that cannot be read, as start-up has said: opening it gives no microphone.
class UnreadableFile final : public Microphone {
 public:
  MicrophoneStatus open(CaptureHandlers) override { return MicrophoneStatus::none; }
  void close() override {}
};

// --fast: the platform on the audio clock, with nothing but settled queues and main loop.
class FastFileRun {
 public:
  FastFileRun(Platform platform, const std::string& path)
      : settling_([this] { waitForRecognizer(); }, waitUntilWritten),
        mainLoop_(settling_.track(*platform.mainLoop)),
        platform_(std::move(platform)) {
    platform_.makeRecognizer = [this,
                                make = platform_.makeRecognizer](const RecognizerRequest& request) {
      std::unique_ptr<Recognizer> recognizer = make(request);
      recognizer_ = recognizer.get();
      return recognizer;
    };
    platform_.clock = &clock_;
    platform_.mainLoop = mainLoop_.get();
    platform_.makeQueue = [this](std::string label) {
      return settling_.makeQueue(std::move(label));
    };
    platform_.makeMicrophone = [this, path](const std::string&) {
      return std::make_unique<FileMicrophone>(
          path, clock_, [this](std::stop_token stop) { return settling_.settle(stop); });
    };
  }

  Platform& platform() { return platform_; }

 private:
  void waitForRecognizer() {
    if (Recognizer* recognizer = recognizer_) recognizer->waitUntilIdle();
  }

  // The run's recogniser, which the listener keeps until the process exits; null before
  // start-up has made it.
  std::atomic<Recognizer*> recognizer_ = nullptr;
  AudioClock clock_;
  Settling settling_;
  const std::unique_ptr<MainLoop> mainLoop_;
  Platform platform_;
};

}  // namespace

// Never destroyed: the threads that use the platform may outlive main.
Platform& fileRunPlatform(const Platform& live, const std::string& path, bool fast) {
  Platform platform = live;
  platform.microphoneAllowed = [](const std::string&) { return true; };
  platform.endOfInputStops = false;
  platform.unnamedMode = Mode::call;
  if (std::string why = FileMicrophone::problemWith(path); !why.empty()) {
    if (std::string shortage = descriptorShortage(); !shortage.empty()) why = shortage;
    FileMicrophone::reportUnreadable(path, why);
    platform.makeMicrophone = [](const std::string&) { return std::make_unique<UnreadableFile>(); };
  } else if (fast) {
    return (new FastFileRun(std::move(platform), path))->platform();
  } else {
    platform.makeMicrophone = [path](const std::string&) {
      return std::make_unique<FileMicrophone>(path);
    };
  }
  return *new Platform(std::move(platform));
}

}  // namespace earshot
