// Scripted stand-ins for the platform, for the listener's and start-up's unit tests: a
// recogniser whose results the test delivers, a microphone whose buffers the test captures, a
// virtual clock and a manual queue, and a capture of the event lines. Everything
// runs on the test thread unless a test says otherwise.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "protocol/out.h"
#include "protocol/protocol.h"
#include "tests/manual_queue.h"
#include "tests/virtual_clock.h"

namespace earshot::testing {

// Each utterance begun is kept, with its sink, so the test can answer for any of them. Results
// are posted to the utterance's queue, as the real recogniser does; each carries the
// utterance's audio time, which hearFor() moves on, and the padding the result says the
// recogniser added after it.
class FakeRecognizer : public Recognizer {
 public:
  struct Begun {
    Queue* queue;
    ResultSink sink;
    int endCalls = 0;
    // Of those, the ends at a pause, and in speech without one.
    int pauseEndCalls = 0;
    int speechEndCalls = 0;
    bool abandoned = false;
    std::int64_t heardMicroseconds = 0;
    // Of those, the speech at the end whose words are not decoded yet.
    std::int64_t undecodedMicroseconds = 0;
  };

  class Handle : public Utterance {
   public:
    Handle(FakeRecognizer& owner, std::size_t index) : owner_(owner), index_(index) {}
    ~Handle() override { owner_.begun.at(index_).abandoned = true; }
    void end() override { ++owner_.begun.at(index_).endCalls; }
    void endAtPause() override {
      ++owner_.begun.at(index_).endCalls;
      ++owner_.begun.at(index_).pauseEndCalls;
    }
    void endInSpeech() override {
      ++owner_.begun.at(index_).endCalls;
      ++owner_.begun.at(index_).speechEndCalls;
    }

   private:
    FakeRecognizer& owner_;
    const std::size_t index_;
  };

  void expect(const AudioFormat& format) override { expected.push_back(format); }
  void hear(std::shared_ptr<const AudioBuffer> buffer) override { heard.push_back(buffer); }
  std::unique_ptr<Utterance> begin(Queue& queue, ResultSink sink) override {
    begun.push_back({&queue, std::move(sink)});
    return std::make_unique<Handle>(*this, begun.size() - 1);
  }
  // The test posts every result itself: nothing is ever being decoded.
  void waitUntilIdle() override {}

  Begun& utterance(std::size_t i) { return begun.at(i); }
  void partial(std::size_t i, std::string text, double textLagSeconds = 0) {
    post(i,
         {.kind = ResultKind::partial, .text = std::move(text), .textLagSeconds = textLagSeconds});
  }
  void final(std::size_t i, std::string text) {
    post(i, {.kind = ResultKind::final, .text = std::move(text)});
  }
  void noise(std::size_t i) { post(i, {.kind = ResultKind::noise}); }
  void fail(std::size_t i) { post(i, {.kind = ResultKind::failed}); }
  // The open utterance's audio moves on by `seconds`, decoded without new text; while
  // `speechUndecoded` holds, it is speech whose words are not decoded yet (an engine that
  // decodes a stretch only once its speech has ended), until the next text.
  void hearFor(double seconds) {
    for (std::size_t i = 0; i < begun.size(); ++i) {
      if (begun[i].abandoned) continue;
      begun[i].heardMicroseconds += std::llround(seconds * 1e6);
      if (speechUndecoded) begun[i].undecodedMicroseconds += std::llround(seconds * 1e6);
      post(i, {});
    }
  }
  void post(std::size_t i, RecognitionResult result) {
    Begun& b = begun.at(i);
    if (result.kind != ResultKind::progress) b.undecodedMicroseconds = 0;
    result.heardSeconds = static_cast<double>(b.heardMicroseconds) / 1e6 + result.paddingSeconds;
    result.undecodedSpeechSeconds = static_cast<double>(b.undecodedMicroseconds) / 1e6;
    b.queue->async([sink = b.sink, result] { sink(result); });
  }

  std::vector<AudioFormat> expected;
  std::vector<std::shared_ptr<const AudioBuffer>> heard;
  std::vector<Begun> begun;
  bool speechUndecoded = false;
};

// The state of the one microphone, shared by the microphones the fake platform makes.
struct FakeMicrophoneState {
  AudioFormat format{2, 48000, SampleType::float32};
  MicrophoneStatus status = MicrophoneStatus::ok;
  std::function<void()> whileOpening;
  std::vector<std::string> calls;
  CaptureHandlers handlers;

  // Captures `frames` frames of float32 whose every sample is `sample`.
  void capture(std::size_t frames = 1024, float sample = 0) {
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = format;
    buffer->data.resize(4 * format.channelCount * frames);
    for (std::size_t i = 0; i < buffer->data.size(); i += 4) {
      std::memcpy(buffer->data.data() + i, &sample, 4);
    }
    handlers.audio(buffer);
  }
  void change(MicrophoneChange c) { handlers.change(c); }
};

class FakeMicrophone : public Microphone {
 public:
  explicit FakeMicrophone(FakeMicrophoneState& state) : state_(state) {}
  MicrophoneStatus open(CaptureHandlers handlers) override {
    state_.calls.push_back("open");
    state_.handlers = std::move(handlers);
    if (state_.whileOpening) state_.whileOpening();
    if (state_.status == MicrophoneStatus::ok) state_.handlers.format(state_.format);
    return state_.status;
  }
  void close() override {
    state_.calls.push_back("close");
    state_.handlers = {};
  }

 private:
  FakeMicrophoneState& state_;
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

// Hands the listener a recogniser that the test shares: the listener owns what it is given,
// and start-up's listener may outlive the test's platform.
class Proxy : public Recognizer {
 public:
  explicit Proxy(std::shared_ptr<FakeRecognizer> target) : target_(std::move(target)) {}
  void expect(const AudioFormat& format) override { target_->expect(format); }
  void hear(std::shared_ptr<const AudioBuffer> buffer) override {
    target_->hear(std::move(buffer));
  }
  std::unique_ptr<Utterance> begin(Queue& queue, ResultSink sink) override {
    return target_->begin(queue, std::move(sink));
  }
  void waitUntilIdle() override { target_->waitUntilIdle(); }

 private:
  const std::shared_ptr<FakeRecognizer> target_;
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
    platform.makeMicrophone = [this](const std::string& device) {
      ++microphonesMade;
      microphoneDevices.push_back(device);
      return std::make_unique<FakeMicrophone>(mic);
    };
    platform.makeRecognizer = [this](const RecognizerRequest& request) {
      recognizerModes.push_back(request.mode);
      recognizerPhrases.push_back(request.phrases);
      recognizerDetails.push_back(request.details);
      recognizerModels.push_back(request.model);
      return recognizerAvailable ? std::make_unique<Proxy>(recognizer) : nullptr;
    };
    platform.microphoneAllowed = [this](const std::string&) {
      asks.push_back("microphone");
      return micGranted;
    };
    platform.detachThread = [this](std::function<void()> body) {
      detached.push_back(std::move(body));
    };
  }

  // A listener's finish: records the ending, and how many lines had been sent before it.
  std::function<void(const Ending&)> finish() {
    return [this](const Ending& ending) {
      endings.push_back(ending);
      linesBeforeEnding.push_back(out.lines.size());
    };
  }

  // Runs the queue's pending work.
  void drain() {
    if (queue) queue->drain();
  }
  // Moves time on in steps of a tenth of a second; the recogniser decodes each step's audio,
  // then the deadlines that fall due in it fire, each followed by the queue's work.
  void advance(double seconds) {
    constexpr std::int64_t kStep = 100'000'000;
    for (std::int64_t left = std::llround(seconds * 1e9); left > 0; left -= kStep) {
      std::int64_t step = std::min(kStep, left);
      recognizer->hearFor(static_cast<double>(step) / 1e9);
      drain();
      idle(static_cast<double>(step) / 1e9);
    }
  }
  // Moves time on with no audio decoded meanwhile, as when the decoder or the writer is stuck.
  void idle(double seconds) {
    clock.advance(std::chrono::nanoseconds(std::llround(seconds * 1e9)), [this] { drain(); });
    drain();
  }
  // Runs the stop-reader thread's body to its end on the test thread, then the queue.
  void runCommandReader() {
    runCommandReaderBodies();
    drain();
  }
  // The same without the queue, for a test that runs the body on a thread of its own.
  void runCommandReaderBodies() {
    for (auto& body : detached) body();
    detached.clear();
  }

  EventCapture out;
  VirtualClock clock;
  FakeMainLoop loop;
  FakeInput input;
  FakeMicrophoneState mic;
  std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
  bool recognizerAvailable = true;
  bool micGranted = true;
  ManualQueue* queue = nullptr;
  std::vector<std::string> queueLabels;
  std::vector<Mode> recognizerModes;
  std::vector<std::vector<std::string>> recognizerPhrases;
  std::vector<bool> recognizerDetails;
  std::vector<std::string> recognizerModels;
  std::vector<std::string> asks;
  std::vector<std::function<void()>> detached;
  std::vector<Ending> endings;
  std::vector<std::size_t> linesBeforeEnding;
  int microphonesMade = 0;
  std::vector<std::string> microphoneDevices;  // the name each was made for
  Platform platform;
};

}  // namespace earshot::testing
