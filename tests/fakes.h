// Scripted stand-ins for the platform, for the listener's and start-up's unit tests: a
// recogniser whose callbacks the test delivers, an audio engine whose buffers the test
// captures, a virtual clock and a manual queue, and a capture of the event lines. Everything
// runs on the test thread unless a test says otherwise.
#pragma once

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/out.h"
#include "platform/platform.h"
#include "tests/manual_queue.h"
#include "tests/virtual_clock.h"

namespace earshot::testing {

struct FakeRequest : RecognitionRequest {
  void setRequiresOnDeviceRecognition(bool value) override { onDevice = value; }
  void setShouldReportPartialResults(bool value) override { partials = value; }
  void setContextualStrings(std::vector<std::string> value) override { phrases = value; }
  void setTaskHint(TaskHint value) override { hint = value; }
  void setAddsPunctuation(bool value) override { punctuation = value; }
  void append(std::shared_ptr<const AudioBuffer> buffer) override { appended.push_back(buffer); }
  void endAudio() override { ++endAudioCalls; }

  std::optional<bool> onDevice, partials, punctuation;
  std::optional<std::vector<std::string>> phrases;
  std::optional<TaskHint> hint;
  std::vector<std::shared_ptr<const AudioBuffer>> appended;
  int endAudioCalls = 0;
};

// Each task started is kept, with its handler, so the test can answer for any request.
class FakeRecognizer : public SpeechRecognizer {
 public:
  struct Started {
    std::shared_ptr<FakeRequest> request;
    ResultHandler handler;
  };

  bool supportsOnDeviceRecognition() const override { return onDevice; }
  bool punctuates() const override { return punctuating; }
  std::shared_ptr<RecognitionRequest> newRequest() override {
    return std::make_shared<FakeRequest>();
  }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override {
    tasks.push_back({std::static_pointer_cast<FakeRequest>(request), std::move(handler)});
    return std::make_shared<RecognitionTask>();
  }

  FakeRequest& request(std::size_t i) { return *tasks.at(i).request; }
  void partial(std::size_t i, std::string text) { answer(i, result(std::move(text), false), {}); }
  void final(std::size_t i, std::string text) { answer(i, result(std::move(text), true), {}); }
  void error(std::size_t i) { answer(i, {}, std::make_shared<RecognitionError>()); }
  void answer(std::size_t i, std::shared_ptr<const RecognitionResult> r,
              std::shared_ptr<const RecognitionError> e) {
    tasks.at(i).handler(std::move(r), std::move(e));
  }
  static std::shared_ptr<const RecognitionResult> result(std::string text, bool isFinal) {
    return std::make_shared<RecognitionResult>(RecognitionResult{std::move(text), isFinal});
  }

  bool onDevice = true;
  bool punctuating = true;
  std::vector<Started> tasks;
};

// The state of the one microphone, shared by the engines the fake platform makes.
struct FakeMicrophone {
  AudioFormat format{2, 48000, SampleType::float32};
  bool startSucceeds = true;
  std::function<void()> whileStarting;
  std::vector<std::string> calls;
  TapHandler tap;

  void capture() {
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = format;
    buffer->data.resize(4 * format.channelCount * 1024);
    tap(buffer);
  }
};

class FakeEngine : public AudioEngine, public InputNode {
 public:
  explicit FakeEngine(FakeMicrophone& mic) : mic_(mic) {}
  InputNode& inputNode() override { return *this; }
  void prepare() override { mic_.calls.push_back("prepare"); }
  bool start() override {
    mic_.calls.push_back("start");
    if (mic_.whileStarting) mic_.whileStarting();
    return mic_.startSucceeds;
  }
  void stop() override { mic_.calls.push_back("stop"); }
  AudioFormat outputFormat(int bus) override {
    mic_.calls.push_back("format " + std::to_string(bus));
    return mic_.format;
  }
  void installTap(int bus, std::uint32_t frames, AudioFormat, TapHandler handler) override {
    mic_.calls.push_back("installTap " + std::to_string(bus) + " " + std::to_string(frames));
    mic_.tap = std::move(handler);
  }
  void removeTap(int bus) override {
    mic_.calls.push_back("removeTap " + std::to_string(bus));
    mic_.tap = nullptr;
  }

 private:
  FakeMicrophone& mic_;
};

// Captures the event lines and the exit; lines written after the exit are kept apart, since a
// real process could not have written them.
class EventCapture {
 public:
  EventCapture() {
    setOutputTarget(
        {[this](std::string_view line) { (exited() ? afterExit : lines).emplace_back(line); },
         [this](int status) { exits.push_back(status); }});
  }
  ~EventCapture() { setOutputTarget({}); }

  bool exited() const { return !exits.empty(); }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> parsed;
    for (const std::string& line : lines) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const nlohmann::json& e : events()) result.push_back(e.at("type"));
    return result;
  }

  std::vector<std::string> lines;
  std::vector<std::string> afterExit;
  std::vector<int> exits;
};

// Standard input as a pipe the test writes to.
class FakeInput {
 public:
  FakeInput() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    reader = std::make_unique<LineReader>(readEnd_);
  }
  ~FakeInput() {
    close();
    ::close(readEnd_);
  }
  void write(const std::string& bytes) {
    if (::write(writeEnd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  void close() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

  std::unique_ptr<LineReader> reader;

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

class FakeMainLoop : public MainLoop {
 public:
  void post(Work work) override { posted.push_back(std::move(work)); }
  void run() override { ++runs; }
  std::vector<Work> posted;
  int runs = 0;
};

// A whole scripted platform. Threads that the code under test detaches are kept, not started:
// the test runs them when it wants to.
struct FakePlatform {
  FakePlatform() {
    platform.clock = &clock;
    platform.mainLoop = &loop;
    platform.input = input.reader.get();
    platform.makeQueue = [this](std::string label) {
      auto made = std::make_unique<ManualQueue>();
      queueLabels.push_back(label);
      queue = made.get();
      return made;
    };
    platform.makeEngine = [this] {
      ++enginesMade;
      return std::make_unique<FakeEngine>(mic);
    };
    platform.makeRecognizer = [this](const std::string& locale) {
      recognizerLocales.push_back(locale);
      return recognizer;
    };
    platform.requestSpeechAuthorization = [this](std::function<void(AuthorizationStatus)> cb) {
      asks.push_back("speech");
      std::thread([cb, status = speechStatus] { cb(status); }).join();
    };
    platform.requestMicrophoneAccess = [this](std::function<void(bool)> cb) {
      asks.push_back("microphone");
      std::thread([cb, granted = micGranted] { cb(granted); }).join();
    };
    platform.detachThread = [this](std::function<void()> body) {
      detached.push_back(std::move(body));
    };
  }

  // Runs the queue's pending work.
  void drain() {
    if (queue) queue->drain();
  }
  // Moves time on, running the queue after every deadline that falls due.
  void advance(double seconds) {
    clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)),
                  [this] { drain(); });
    drain();
  }
  // Runs the stop-reader thread's body to its end on the test thread, then the queue.
  void runCommandReader() {
    for (auto& body : detached) body();
    detached.clear();
    drain();
  }

  EventCapture out;
  VirtualClock clock;
  FakeMainLoop loop;
  FakeInput input;
  FakeMicrophone mic;
  std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
  AuthorizationStatus speechStatus = AuthorizationStatus::authorized;
  bool micGranted = true;
  ManualQueue* queue = nullptr;
  std::vector<std::string> queueLabels;
  std::vector<std::string> recognizerLocales;
  std::vector<std::string> asks;
  std::vector<std::function<void()>> detached;
  int enginesMade = 0;
  Platform platform;
};

}  // namespace earshot::testing
