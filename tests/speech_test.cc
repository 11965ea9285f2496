// The PocketSphinx recogniser on its real model, fed the speech fixtures as fast as it
// decodes. Results arrive on a serial queue of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "recognition/engine_loader.h"
#include "recognition/utterance_decoder.h"
#include "speech/phrases.h"
#include "tests/speech_audio.h"

namespace earshot::testing {
namespace {

// The queue that results run on: a serial queue of the test's own, never destroyed, as
// results may still be posted to it after a test ends.
Queue& resultQueue() {
  static Queue* queue = makeSerialQueue("results").release();
  return *queue;
}

struct Call {
  RecognitionResult result;
  bool onQueue = false;
};

// Every result an utterance gets.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  ResultSink sink() {
    return [self = shared_from_this()](const RecognitionResult& result) {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({result, resultQueue().isCurrent()});
      self->changed_.notify_all();
    };
  }

  // Waits for a final or failed result; a generous bound keeps a broken build from hanging.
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
      if (call.result.kind == ResultKind::final) return call.result.text;
    }
    return "<no final result>";
  }

 private:
  bool settledLocked() const {
    for (const Call& call : calls_) {
      if (settles(call.result.kind)) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

using Buffers = std::vector<std::shared_ptr<const AudioBuffer>>;

class SpeechTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Recognizer> makeRecognizer(Mode mode = Mode::call,
                                                    std::vector<std::string> phrases = {}) {
    return loadRecognizer({.model = kPocketSphinxModel, .mode = mode, .phrases = phrases})
        .recognizer;
  }

  // The decoder adapts to its audio (cepstral mean normalisation) as it goes on; one
  // utterance first puts it where it is for every later utterance of a run.
  static void SetUpTestSuite() {
    if (makeRecognizer()) recognize(monoBuffers(fixtureSamples("long.wav")));
  }

  void SetUp() override { ASSERT_NE(makeRecognizer(), nullptr) << "the model did not load"; }

  static void hear(Recognizer& recognizer, const Buffers& audio) {
    for (const auto& buffer : audio) recognizer.hear(buffer);
  }

  // One utterance of a recogniser of its own over `audio`, ended after it, settled.
  static std::shared_ptr<Calls> recognize(const Buffers& audio, Mode mode = Mode::call,
                                          std::vector<std::string> phrases = {}) {
    std::unique_ptr<Recognizer> recognizer = makeRecognizer(mode, std::move(phrases));
    auto calls = std::make_shared<Calls>();
    std::unique_ptr<Utterance> utterance = recognizer->begin(resultQueue(), calls->sink());
    hear(*recognizer, audio);
    utterance->end();
    EXPECT_TRUE(calls->waitSettled());
    return calls;
  }

  // Anything still on its way for an earlier utterance has run once a later one has settled:
  // the recogniser decodes one utterance at a time and posts in order.
  static void drain() { recognize(monoBuffers(fixtureSamples("hello.wav"))); }

  // A quiet room: faint noise about 60 dB below full scale, as a real microphone gives
  // between words (never exact digital zeros).
  static Buffers silence(double seconds) {
    std::vector<std::int16_t> noise(static_cast<std::size_t>(seconds * 16000));
    std::uint32_t state = 12345;
    for (std::int16_t& sample : noise) {
      state = state * 1664525 + 1013904223;
      sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 61 - 30);
    }
    return monoBuffers(noise);
  }

  static Buffers concat(std::initializer_list<Buffers> parts) {
    Buffers all;
    for (const Buffers& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  // All on the queue, decoded audio never going back, exactly one final and it last.
  static void expectWellFormed(const std::vector<Call>& calls) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_TRUE(calls[i].onQueue);
      EXPECT_NE(calls[i].result.kind, ResultKind::failed);
      EXPECT_EQ(settles(calls[i].result.kind), i + 1 == calls.size()) << "call " << i;
      if (i > 0) {
        EXPECT_GE(calls[i].result.heardSeconds, calls[i - 1].result.heardSeconds);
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
  const std::string& final = all.back().result.text;
  EXPECT_EQ(final.back(), '.');
  std::vector<std::string> partial = wordsOf(all[all.size() - 2].result.text);
  std::vector<std::string> finalWords = wordsOf(final);
  ASSERT_LE(partial.size(), finalWords.size());
  EXPECT_GT(partial.size(), finalWords.size() / 2);
  EXPECT_NEAR(all.back().result.heardSeconds,
              static_cast<double>(fixtureSamples("long.wav").size()) / 16000 + 0.3, 0.05)
      << "the whole audio, and the padding after it";
}

// An utterance in which nothing was heard is noise alone, for which no final is due.
TEST_F(SpeechTest, NothingHeardSettlesAsNoiseAlone) {
  struct Case {
    Buffers audio;
    std::string text;
    ResultKind kind;
  };
  const Case cases[] = {
      {silence(2), "", ResultKind::noise},
      {monoBuffers(fixtureSamples("hello.wav")), "Hello can you hear me.", ResultKind::final},
  };
  for (const Case& c : cases) {
    std::vector<Call> all = recognize(c.audio)->calls();
    expectWellFormed(all);
    EXPECT_EQ(all.back().result.text, c.text);
    EXPECT_EQ(all.back().result.kind, c.kind) << c.text;
  }
}

// Audio captured while an utterance is being settled belongs to the next one; audio captured
// before the first one begins belongs to the first.
TEST_F(SpeechTest, NoAudioIsLostBetweenUtterances) {
  std::unique_ptr<Recognizer> recognizer = makeRecognizer();
  hear(*recognizer, concat({monoBuffers(fixtureSamples("hello.wav")), silence(0.3)}));
  auto first = std::make_shared<Calls>();
  std::unique_ptr<Utterance> utterance = recognizer->begin(resultQueue(), first->sink());
  utterance->end();
  utterance->end();
  hear(*recognizer, concat({silence(0.2), monoBuffers(fixtureSamples("morning.wav"))}));
  ASSERT_TRUE(first->waitSettled());
  utterance.reset();
  hear(*recognizer, silence(0.5));

  auto second = std::make_shared<Calls>();
  utterance = recognizer->begin(resultQueue(), second->sink());
  utterance->end();
  ASSERT_TRUE(second->waitSettled());
  expectWellFormed(first->calls());
  expectWellFormed(second->calls());
  EXPECT_EQ(first->finalText(), "Hello can you hear me.");
  EXPECT_EQ(second->finalText(), "Good morning everyone.");
}

TEST_F(SpeechTest, AFailureIsOneFailedResultAndNothingElse) {
  auto unusable = std::make_shared<AudioBuffer>();
  unusable->format = {0, 0, SampleType::float32};
  unusable->data.resize(64);
  auto faster = std::make_shared<AudioBuffer>();
  faster->format = {1, 1e9, SampleType::int16};
  faster->data.resize(64);

  for (const auto& buffer :
       {std::shared_ptr<const AudioBuffer>(unusable), std::shared_ptr<const AudioBuffer>(faster)}) {
    Buffers audio = concat({monoBuffers(fixtureSamples("hello.wav")), {buffer}, silence(0.2)});
    std::shared_ptr<Calls> calls = recognize(audio);
    drain();
    std::vector<Call> all = calls->calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().result.kind, ResultKind::failed);
    EXPECT_TRUE(all.back().result.text.empty());
    EXPECT_TRUE(all.back().onQueue);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_FALSE(settles(all[i].result.kind));
    }
  }
}

// A given-up utterance says nothing more; what it had not decoded goes to the next one.
TEST_F(SpeechTest, DroppingTheHandleGivesTheUtteranceUp) {
  std::unique_ptr<Recognizer> recognizer = makeRecognizer();
  auto abandoned = std::make_shared<Calls>();
  recognizer->begin(resultQueue(), abandoned->sink()).reset();
  hear(*recognizer, monoBuffers(fixtureSamples("hello.wav")));
  std::shared_ptr<Calls> next = std::make_shared<Calls>();
  std::unique_ptr<Utterance> utterance = recognizer->begin(resultQueue(), next->sink());
  utterance->end();
  ASSERT_TRUE(next->waitSettled());
  drain();
  EXPECT_TRUE(abandoned->calls().empty());
  EXPECT_EQ(next->finalText(), "Hello can you hear me.");
}

TEST_F(SpeechTest, DictationSettlesAfterAPauseAndCallsWaitForTheEnd) {
  Buffers first = monoBuffers(fixtureSamples("hello.wav"));
  Buffers second = monoBuffers(fixtureSamples("morning.wav"));
  struct Case {
    Mode mode;
    double pause;
    bool end;
    std::string text;
  };
  const Case cases[] = {
      // The pause settles the dictation: no end needed, the rest is not heard.
      {Mode::dictation, 2.5, false, "Hello can you hear me."},
      {Mode::dictation, 1.0, true, "Hello can you hear me good morning everyone."},
      {Mode::call, 2.5, true, "Hello can you hear me good morning everyone."},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Recognizer> recognizer = makeRecognizer(c.mode);
    auto calls = std::make_shared<Calls>();
    std::unique_ptr<Utterance> utterance = recognizer->begin(resultQueue(), calls->sink());
    hear(*recognizer, concat({first, silence(c.pause), second, silence(0.5)}));
    if (c.end) utterance->end();
    ASSERT_TRUE(calls->waitSettled()) << c.pause;
    utterance->end();
    drain();
    expectWellFormed(calls->calls());
    EXPECT_EQ(calls->finalText(), c.text) << c.pause;
  }
}

// Audio lost before a buffer (an overrun, earshot stopped) ends a call's utterance there as the
// end of its audio would, unasked and with every word before it; the next utterance begins with
// the buffer.
TEST_F(SpeechTest, AGapEndsACallsUtteranceAndTheNextBeginsAtIt) {
  Buffers after = monoBuffers(fixtureSamples("morning.wav"));
  auto first = std::make_shared<AudioBuffer>(*after.front());
  first->afterGap = true;
  after.front() = first;
  std::unique_ptr<Recognizer> recognizer = makeRecognizer();
  auto before = std::make_shared<Calls>();
  std::unique_ptr<Utterance> utterance = recognizer->begin(resultQueue(), before->sink());
  hear(*recognizer,
       concat({silence(0.3), monoBuffers(fixtureSamples("hello.wav")), after, silence(0.5)}));
  ASSERT_TRUE(before->waitSettled());
  auto next = std::make_shared<Calls>();
  utterance = recognizer->begin(resultQueue(), next->sink());
  utterance->end();
  ASSERT_TRUE(next->waitSettled());
  expectWellFormed(before->calls());
  expectWellFormed(next->calls());
  EXPECT_EQ(before->finalText(), "Hello can you hear me.");
  EXPECT_EQ(next->finalText(), "Good morning everyone.");
}

// Audio that comes faster than real time (a sound server's backlog) is decoded a batch at a
// time, each once the results before it were handled, so that the pause rule applied to them
// ends the utterance where the pause is in the audio, not where the audio has got to.
TEST_F(SpeechTest, AudioThatWaitedIsDecodedAtThePaceOfItsResults) {
  std::unique_ptr<Recognizer> recognizer = makeRecognizer();
  auto calls = std::make_shared<Calls>();
  // The listener's pause rule, on the result queue: 1.2 s of audio without new text.
  struct PauseRule {
    std::atomic<Utterance*> handle = nullptr;
    std::string heard;
    double changedAt = 0;
    bool allCatchingUp = true;
  };
  auto rule = std::make_shared<PauseRule>();
  ResultSink record = calls->sink();
  // All of it waits before the utterance begins.
  hear(*recognizer, concat({monoBuffers(fixtureSamples("hello.wav")), silence(1.6),
                            monoBuffers(fixtureSamples("morning.wav")), silence(0.5)}));
  std::unique_ptr<Utterance> utterance =
      recognizer->begin(resultQueue(), [rule, record](const RecognitionResult& result) {
        record(result);
        if (settles(result.kind)) return;
        rule->allCatchingUp = rule->allCatchingUp && result.catchingUp;
        if (!result.text.empty() && result.text != rule->heard) {
          rule->heard = result.text;
          rule->changedAt = result.heardSeconds;
        } else if (!rule->heard.empty() && result.heardSeconds - rule->changedAt >= 1.2) {
          if (Utterance* handle = rule->handle) handle->endAtPause();
        }
      });
  rule->handle = utterance.get();
  ASSERT_TRUE(calls->waitSettled());
  auto next = std::make_shared<Calls>();
  utterance = recognizer->begin(resultQueue(), next->sink());
  utterance->end();
  ASSERT_TRUE(next->waitSettled());
  expectWellFormed(calls->calls());
  EXPECT_TRUE(rule->allCatchingUp);
  EXPECT_EQ(calls->finalText(), "Hello can you hear me.");
  EXPECT_EQ(next->finalText(), "Good morning everyone.");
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
    std::string with = recognize(audio, Mode::call, c.phrases)->finalText();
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
      recognize(monoBuffers(fixtureSamples("screen.wav")), Mode::call, phrases);
  expectWellFormed(calls->calls());
  EXPECT_EQ(calls->finalText(), "I am going to share my screen.");
}

// A decoder of its own: the engine's own failure, and the additions it must be spared.
TEST(SpeechDecoder, FailsWithoutASearchAndRefusesHarmfulWords) {
  std::unique_ptr<pocketsphinx::Decoder> loaded =
      pocketsphinx::Decoder::load(pocketsphinx::installedModel());
  ASSERT_NE(loaded, nullptr);
  pocketsphinx::Decoder* decoder = loaded.get();
  pocketsphinx::PocketSphinxEngine engine(std::move(loaded));
  EXPECT_FALSE(decoder->startUtterance());  // the engine has no search to start yet
  const std::vector<speech::ContextPhrase> none;
  speech::UtteranceDecoder early(engine, Mode::call, none, [](RecognitionResult) {});
  EXPECT_EQ(early.begin(), speech::UtteranceDecoder::State::failed);
  std::string failure;
  ASSERT_TRUE(engine.finishLoading(failure));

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
  speech::UtteranceDecoder decoding(engine, Mode::call, none,
                                    [&](RecognitionResult result) { heard = result.text; });
  ASSERT_EQ(decoding.begin(), speech::UtteranceDecoder::State::listening);
  std::vector<std::int16_t> samples = fixtureSamples("grafana.wav");
  decoding.append(samples.data(), samples.size());
  EXPECT_EQ(decoding.decodeToEnd(), speech::UtteranceDecoder::State::settled);
  EXPECT_EQ(heard, "Open the grafana dashboard.");
}

}  // namespace
}  // namespace earshot::testing
