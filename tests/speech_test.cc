// The PocketSphinx recogniser on its real model, fed the speech fixtures as fast as it
// decodes. Results arrive on a main loop of the test's own, which records its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pocketsphinx/decoder.h"
#include "platform/pocketsphinx/recognizer.h"
#include "platform/pocketsphinx/session.h"
#include "tests/speech_audio.h"

namespace earshot::testing {
namespace {

// A main loop on a thread of its own. Lives for the whole test run, as recogniser callbacks
// may still be posted to it after a test ends.
class TestLoop final : public MainLoop {
 public:
  static TestLoop& shared() {
    static TestLoop* loop = new TestLoop;
    return *loop;
  }

  void post(Work work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    changed_.notify_all();
  }

  void run() override {
    for (;;) {
      Work work;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !work_.empty(); });
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }

  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  TestLoop() : thread_([this] { run(); }) {}

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> work_;
  std::thread thread_;
};

struct Call {
  std::optional<RecognitionResult> result;
  bool error = false;
  std::thread::id thread;
};

// Every call a task's handler gets.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  ResultHandler handler() {
    return [self = shared_from_this()](std::shared_ptr<const RecognitionResult> result,
                                       std::shared_ptr<const RecognitionError> error) {
      std::lock_guard lock(self->mutex_);
      Call call;
      if (result) call.result = *result;
      call.error = error != nullptr;
      call.thread = std::this_thread::get_id();
      self->calls_.push_back(call);
      self->changed_.notify_all();
    };
  }

  // Waits for a final result or an error; a generous bound keeps a broken build from hanging.
  bool waitSettled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return settledLocked(); });
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string finalText() const {
    for (const Call& call : calls()) {
      if (call.result && call.result->isFinal) return call.result->text;
    }
    return "<no final result>";
  }

 private:
  bool settledLocked() const {
    for (const Call& call : calls_) {
      if (call.error || (call.result && call.result->isFinal)) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

struct Settings {
  TaskHint hint = TaskHint::unspecified;
  std::vector<std::string> phrases;
  bool partialResults = true;
  bool punctuation = true;
};

Settings withHint(TaskHint hint) {
  Settings settings;
  settings.hint = hint;
  return settings;
}

Settings withPhrases(std::vector<std::string> phrases) {
  Settings settings;
  settings.phrases = std::move(phrases);
  return settings;
}

using Buffers = std::vector<std::shared_ptr<const AudioBuffer>>;

class SpeechTest : public ::testing::Test {
 protected:
  static const std::shared_ptr<SpeechRecognizer>& shared() {
    static std::shared_ptr<SpeechRecognizer> recognizer =
        makePocketSphinxRecognizer("en-US", TestLoop::shared());
    return recognizer;
  }
  static SpeechRecognizer& recognizer() { return *shared(); }

  // The decoder adapts to its audio (cepstral mean normalisation) as a session goes on; one
  // utterance first puts it where it is for every later utterance of a run.
  static void SetUpTestSuite() {
    if (shared()) recognize(monoBuffers(fixtureSamples("long.wav")));
  }

  void SetUp() override { ASSERT_NE(shared(), nullptr) << "the US English model did not load"; }

  static std::shared_ptr<RecognitionRequest> newRequest(const Settings& settings) {
    std::shared_ptr<RecognitionRequest> request = recognizer().newRequest();
    request->setRequiresOnDeviceRecognition(true);
    request->setShouldReportPartialResults(settings.partialResults);
    request->setContextualStrings(settings.phrases);
    request->setTaskHint(settings.hint);
    request->setAddsPunctuation(settings.punctuation);
    return request;
  }

  // Runs one task over `audio`, ending the audio after it, and waits for it to settle.
  static std::shared_ptr<Calls> recognize(const Buffers& audio, const Settings& settings = {}) {
    std::shared_ptr<RecognitionRequest> request = newRequest(settings);
    auto calls = std::make_shared<Calls>();
    std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, calls->handler());
    for (const auto& buffer : audio) request->append(buffer);
    request->endAudio();
    EXPECT_TRUE(calls->waitSettled());
    return calls;
  }

  // Any call still on its way for an earlier task is on the main loop once a later task has
  // settled: the recogniser decodes one task at a time and posts in order.
  static void drain() { recognize(monoBuffers(fixtureSamples("hello.wav"))); }

  static Buffers silence(double seconds) {
    return monoBuffers(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), 0));
  }

  static Buffers concat(std::initializer_list<Buffers> parts) {
    Buffers all;
    for (const Buffers& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  // Non-final results first, each one new, then exactly one final, all on the main loop.
  static void expectWellFormed(const std::vector<Call>& calls) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].thread, TestLoop::shared().threadId());
      EXPECT_FALSE(calls[i].error);
      ASSERT_TRUE(calls[i].result.has_value());
      EXPECT_EQ(calls[i].result->isFinal, i + 1 == calls.size()) << "call " << i;
      if (i > 0 && i + 1 < calls.size()) {
        EXPECT_NE(calls[i].result->text, calls[i - 1].result->text) << "call " << i;
      }
    }
  }
};

// Sentences every voice says clearly enough for the decoder to get every word.
const char* const kClearFixtures[] = {"hello.wav", "morning.wav", "screen.wav", "lights.wav"};

TEST_F(SpeechTest, HearsFixturesInTheDecoderFormatAndInMicrophoneFormat) {
  for (const SpeechFixture& fixture : speechFixtures()) {
    if (std::find(std::begin(kClearFixtures), std::end(kClearFixtures), fixture.file) ==
        std::end(kClearFixtures)) {
      continue;
    }
    std::vector<std::int16_t> samples = fixtureSamples(fixture.file);
    ASSERT_FALSE(samples.empty()) << fixture.file;
    std::shared_ptr<Calls> mono = recognize(monoBuffers(samples));
    std::shared_ptr<Calls> stereo = recognize(stereoFloatBuffers(samples));
    EXPECT_EQ(wordsOf(mono->finalText()), fixture.words) << fixture.file;
    EXPECT_EQ(wordsOf(stereo->finalText()), fixture.words) << fixture.file;
  }
}

TEST_F(SpeechTest, ReportsChangingTextThenOneFinalAndNothingAfter) {
  std::shared_ptr<Calls> calls = recognize(monoBuffers(fixtureSamples("long.wav")));
  drain();
  std::vector<Call> all = calls->calls();
  expectWellFormed(all);
  EXPECT_GT(all.size(), 3u);
  // Each partial result is everything heard so far, so the last one leads into the final.
  const std::string& final = all.back().result->text;
  EXPECT_EQ(final.back(), '.');
  std::vector<std::string> partial = wordsOf(all[all.size() - 2].result->text);
  std::vector<std::string> finalWords = wordsOf(final);
  ASSERT_LE(partial.size(), finalWords.size());
  EXPECT_GT(partial.size(), finalWords.size() / 2);
}

TEST_F(SpeechTest, SettingsShapeTheResults) {
  Buffers hello = monoBuffers(fixtureSamples("hello.wav"));
  Settings plain;
  plain.partialResults = false;
  plain.punctuation = false;
  std::shared_ptr<Calls> quiet = recognize(hello, plain);
  ASSERT_EQ(quiet->calls().size(), 1u);
  EXPECT_EQ(quiet->finalText(), "Hello can you hear me");
  std::shared_ptr<Calls> punctuated = recognize(hello);
  EXPECT_GT(punctuated->calls().size(), 1u);
  EXPECT_EQ(punctuated->finalText(), "Hello can you hear me.");
  EXPECT_TRUE(recognizer().punctuates());
  EXPECT_TRUE(recognizer().supportsOnDeviceRecognition());
}

TEST_F(SpeechTest, EndingTwiceCountsOnceAndLaterAudioIsIgnored) {
  std::shared_ptr<RecognitionRequest> request = newRequest({});
  auto calls = std::make_shared<Calls>();
  std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, calls->handler());
  for (const auto& buffer : monoBuffers(fixtureSamples("hello.wav"))) request->append(buffer);
  request->endAudio();
  request->endAudio();
  for (const auto& buffer : monoBuffers(fixtureSamples("morning.wav"))) request->append(buffer);
  request->endAudio();
  ASSERT_TRUE(calls->waitSettled());
  drain();
  expectWellFormed(calls->calls());
  EXPECT_EQ(calls->finalText(), "Hello can you hear me.");
}

TEST_F(SpeechTest, AudioBeforeTheTaskStartsIsHeard) {
  std::shared_ptr<RecognitionRequest> request = newRequest({});
  for (const auto& buffer : monoBuffers(fixtureSamples("morning.wav"))) request->append(buffer);
  auto calls = std::make_shared<Calls>();
  std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, calls->handler());
  request->endAudio();
  ASSERT_TRUE(calls->waitSettled());
  EXPECT_EQ(calls->finalText(), "Good morning everyone.");
}

TEST_F(SpeechTest, AFailureIsOneErrorAndNothingElse) {
  auto unusable = std::make_shared<AudioBuffer>();
  unusable->format = {0, 0, SampleType::float32};
  unusable->data.resize(64);
  auto faster = std::make_shared<AudioBuffer>();
  faster->format = {1, 1e9, SampleType::int16};
  faster->data.resize(64);

  for (const auto& buffer :
       {std::shared_ptr<const AudioBuffer>(unusable), std::shared_ptr<const AudioBuffer>(faster)}) {
    Buffers audio = concat({monoBuffers(fixtureSamples("hello.wav")), {buffer}});
    std::shared_ptr<Calls> calls = recognize(audio);
    drain();
    std::vector<Call> all = calls->calls();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().error);
    EXPECT_FALSE(all.back().result.has_value());
    EXPECT_EQ(all.back().thread, TestLoop::shared().threadId());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_FALSE(all[i].error);
      EXPECT_FALSE(all[i].result->isFinal);
    }
  }

  // A request this recogniser did not make cannot carry audio to it.
  struct ForeignRequest : RecognitionRequest {
    void setRequiresOnDeviceRecognition(bool) override {}
    void setShouldReportPartialResults(bool) override {}
    void setContextualStrings(std::vector<std::string>) override {}
    void setTaskHint(TaskHint) override {}
    void setAddsPunctuation(bool) override {}
    void append(std::shared_ptr<const AudioBuffer>) override {}
    void endAudio() override {}
  };
  auto foreign = std::make_shared<Calls>();
  std::shared_ptr<RecognitionTask> foreignTask =
      recognizer().recognitionTask(std::make_shared<ForeignRequest>(), foreign->handler());
  ASSERT_TRUE(foreign->waitSettled());
  ASSERT_EQ(foreign->calls().size(), 1u);
  EXPECT_TRUE(foreign->calls()[0].error);
  EXPECT_FALSE(foreign->calls()[0].result.has_value());

  // A request serves one task; a second one on it fails at once, the first goes on.
  std::shared_ptr<RecognitionRequest> request = newRequest({});
  auto first = std::make_shared<Calls>();
  auto second = std::make_shared<Calls>();
  std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, first->handler());
  std::shared_ptr<RecognitionTask> again = recognizer().recognitionTask(request, second->handler());
  ASSERT_TRUE(second->waitSettled());
  for (const auto& buffer : monoBuffers(fixtureSamples("hello.wav"))) request->append(buffer);
  request->endAudio();
  ASSERT_TRUE(first->waitSettled());
  ASSERT_EQ(second->calls().size(), 1u);
  EXPECT_TRUE(second->calls()[0].error);
  EXPECT_EQ(first->finalText(), "Hello can you hear me.");
}

TEST_F(SpeechTest, ANewTaskSettlesTheOneBeforeIt) {
  std::shared_ptr<RecognitionRequest> earlier = newRequest({});
  auto earlierCalls = std::make_shared<Calls>();
  std::shared_ptr<RecognitionTask> earlierTask =
      recognizer().recognitionTask(earlier, earlierCalls->handler());
  for (const auto& buffer : monoBuffers(fixtureSamples("hello.wav"))) earlier->append(buffer);
  // No end of audio for the earlier request: the next task settles it.
  std::shared_ptr<Calls> later = recognize(monoBuffers(fixtureSamples("morning.wav")));
  ASSERT_TRUE(earlierCalls->waitSettled());
  expectWellFormed(earlierCalls->calls());
  EXPECT_EQ(earlierCalls->finalText(), "Hello can you hear me.");
  EXPECT_EQ(later->finalText(), "Good morning everyone.");
}

TEST_F(SpeechTest, DroppingTheRequestAndTaskEndsTheAudio) {
  auto calls = std::make_shared<Calls>();
  {
    std::shared_ptr<RecognitionRequest> request = newRequest({});
    std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, calls->handler());
    for (const auto& buffer : monoBuffers(fixtureSamples("hello.wav"))) request->append(buffer);
  }
  ASSERT_TRUE(calls->waitSettled());
  expectWellFormed(calls->calls());
  EXPECT_EQ(calls->finalText(), "Hello can you hear me.");
}

TEST_F(SpeechTest, DictationSettlesAfterAPauseAndCallsWaitForTheEnd) {
  Buffers first = monoBuffers(fixtureSamples("hello.wav"));
  Buffers second = monoBuffers(fixtureSamples("morning.wav"));
  struct Case {
    TaskHint hint;
    double pause;
    bool endAudio;
    std::string text;
  };
  const Case cases[] = {
      // The pause settles the dictation: no end of audio needed, the rest is ignored.
      {TaskHint::dictation, 2.5, false, "Hello can you hear me."},
      {TaskHint::dictation, 1.0, true, "Hello can you hear me good morning everyone."},
      {TaskHint::unspecified, 2.5, true, "Hello can you hear me good morning everyone."},
  };
  for (const Case& c : cases) {
    std::shared_ptr<RecognitionRequest> request = newRequest(withHint(c.hint));
    auto calls = std::make_shared<Calls>();
    std::shared_ptr<RecognitionTask> task = recognizer().recognitionTask(request, calls->handler());
    for (const auto& buffer : concat({first, silence(c.pause), second, silence(0.5)})) {
      request->append(buffer);
    }
    if (c.endAudio) request->endAudio();
    ASSERT_TRUE(calls->waitSettled()) << c.pause;
    request->endAudio();
    drain();
    expectWellFormed(calls->calls());
    EXPECT_EQ(calls->finalText(), c.text) << c.pause;
  }
}

TEST_F(SpeechTest, ContextualWordsMakeUncommonNamesHeard) {
  struct Case {
    const char* file;
    std::vector<std::string> phrases;
    const char* name;
  };
  const Case cases[] = {
      {"grafana.wav", {"Grafana"}, "Grafana"},
      {"ngozi.wav", {"Ngozi"}, "Ngozi"},
  };
  for (const Case& c : cases) {
    Buffers audio = monoBuffers(fixtureSamples(c.file));
    std::string without = recognize(audio)->finalText();
    EXPECT_EQ(without.find(c.name), std::string::npos) << without;
    std::string with = recognize(audio, withPhrases(c.phrases))->finalText();
    EXPECT_NE(with.find(c.name), std::string::npos) << with;
  }
}

TEST_F(SpeechTest, AnyPhraseListTheSetupCanCarryIsHandled) {
  // 200 phrases of about 60 grapheme clusters: made-up words, names, punctuation, digits,
  // emoji, accents.
  std::vector<std::string> phrases;
  for (int i = 0; i < 200; ++i) {
    std::string phrase;
    switch (i % 4) {
      case 0:  // six made-up words of nine letters, for the letter-to-sound rules
        for (int k = 0; k < 60; ++k) {
          phrase += k % 10 == 9 ? ' ' : static_cast<char>('a' + (i * 7 + k * 13) % 26);
        }
        break;
      case 1:
        phrase = "Xoch" + std::string(1, static_cast<char>('a' + i % 26)) + "itl Nkechi-" +
                 std::to_string(i) + " O'Brien, Jr.! (dev) #ops " + std::string(24, '.');
        break;
      case 2:
        for (int k = 0; k < 60; ++k) phrase += "\xF0\x9F\x98\x80";
        break;
      default:
        for (int k = 0; k < 30; ++k) phrase += "\xC3\xA9 ";
        break;
    }
    phrases.push_back(phrase);
  }
  std::shared_ptr<Calls> calls =
      recognize(monoBuffers(fixtureSamples("screen.wav")), withPhrases(phrases));
  expectWellFormed(calls->calls());
  EXPECT_EQ(calls->finalText(), "I am going to share my screen.");
}

// A decoder of its own: the engine's own failure, and the additions it must be spared.
TEST(SpeechDecoder, FailsWithoutASearchAndRefusesHarmfulWords) {
  std::unique_ptr<speech::Decoder> decoder = speech::Decoder::load(speech::installedModel());
  ASSERT_NE(decoder, nullptr);
  EXPECT_FALSE(decoder->startUtterance());  // the engine has no search to start yet
  speech::Session early(*decoder, {}, [](RecognitionResult) {});
  EXPECT_EQ(early.begin(), speech::Session::State::failed);
  ASSERT_TRUE(decoder->finishLoading());

  EXPECT_TRUE(decoder->inLanguageModel("dashboard"));
  EXPECT_FALSE(decoder->inLanguageModel("grafana"));
  ASSERT_TRUE(decoder->addWords({
      {"grafana", "G R AH F AE N AH", false},  // the n-gram model cannot score it
      {"ngozi", "G OW Z XX", true},            // a phone the model lacks
      {"kwame(2)", "K W EY M", true},          // an alternate
      {"kwame", "", true},                     // no phones
  }));
  for (const char* word : {"grafana", "ngozi", "kwame", "kwame(2)"}) {
    EXPECT_FALSE(decoder->pronunciation(word).has_value()) << word;
  }
  ASSERT_TRUE(decoder->addWords({{"grafana", "G R EY F AE N AH", true}}));
  EXPECT_EQ(decoder->pronunciation("grafana"), "G R EY F AE N AH");

  std::string heard;
  speech::Session session(*decoder, {}, [&](RecognitionResult result) { heard = result.text; });
  ASSERT_EQ(session.begin(), speech::Session::State::listening);
  for (const auto& buffer : monoBuffers(fixtureSamples("grafana.wav"))) session.append(*buffer);
  EXPECT_EQ(session.finish(), speech::Session::State::settled);
  EXPECT_EQ(heard, "Open the grafana dashboard");
}

TEST(SpeechRecognizerFactory, OnlyUsEnglish) {
  EXPECT_EQ(makePocketSphinxRecognizer("fr-FR", TestLoop::shared()), nullptr);
  EXPECT_EQ(makePocketSphinxRecognizer("", TestLoop::shared()), nullptr);
  EXPECT_EQ(makePocketSphinxRecognizer("en_US", TestLoop::shared()), nullptr);
}

TEST(SpeechAuthorization, AnswersAuthorizedOnceOnAnotherThread) {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::pair<AuthorizationStatus, std::thread::id>> answers;
  requestSpeechAuthorization([&](AuthorizationStatus status) {
    std::lock_guard lock(mutex);
    answers.emplace_back(status, std::this_thread::get_id());
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.lock();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, AuthorizationStatus::authorized);
  EXPECT_NE(answers[0].second, std::this_thread::get_id());
}

}  // namespace
}  // namespace earshot::testing
