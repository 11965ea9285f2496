// Word details of a final result on the real decoder: the words with their times on the
// utterance's audio (pauses included, which the voice activity detector leaves out of the
// search) and their probabilities, and the n-best alternatives.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "recognition/utterance_decoder.h"
#include "speech/transcript.h"
#include "speech_audio.h"

namespace earshot::speech {
namespace {

std::string lowerWords(const std::string& text) {
  std::string words;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == ' ' || c == '\'') {
      words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return words;
}

class WordDetails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = pocketsphinx::PocketSphinxEngine::load().release();
    ASSERT_NE(engine_, nullptr);
    std::string failure;
    ASSERT_TRUE(engine_->finishLoading(failure));
  }

  // Decodes `samples` on `engine` as one call-mode utterance to its end, or with `nextStart` to
  // a pause, setting it to where the next utterance's audio begins; returns every result.
  std::vector<RecognitionResult> decodeAll(Engine& engine, const std::vector<std::int16_t>& samples,
                                           bool details, std::size_t* nextStart = nullptr) {
    std::vector<RecognitionResult> results;
    UtteranceDecoder decoding(
        engine, Mode::call, phrases_,
        [&](RecognitionResult result) { results.push_back(std::move(result)); }, details);
    EXPECT_EQ(decoding.begin(), UtteranceDecoder::State::listening);
    EXPECT_EQ(decoding.append(samples.data(), samples.size()), UtteranceDecoder::State::listening);
    EXPECT_EQ(nextStart ? decoding.decodeToPause() : decoding.decodeToEnd(),
              UtteranceDecoder::State::settled);
    if (nextStart) *nextStart = decoding.nextStart();
    EXPECT_FALSE(results.empty());
    return results;
  }

  // The final result of `samples` heard on the real engine.
  RecognitionResult decode(const std::vector<std::int16_t>& samples, bool details) {
    std::vector<RecognitionResult> results = decodeAll(*engine_, samples, details);
    return results.empty() ? RecognitionResult{} : results.back();
  }

  static Engine* engine_;
  std::vector<ContextPhrase> phrases_;
};

Engine* WordDetails::engine_ = nullptr;

// Two sentences with a pause between them: the words of the second start after the pause.
TEST_F(WordDetails, WordsAreTimedOnTheAudioWithThePauseIncluded) {
  std::vector<std::int16_t> first = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  std::vector<std::int16_t> second = testing::readWav(testing::kSpeechFixtures + "meeting.wav");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  constexpr std::size_t kPause = 2 * kSampleRate;
  std::vector<std::int16_t> audio = first;
  audio.resize(first.size() + kPause, 0);
  audio.insert(audio.end(), second.begin(), second.end());
  auto ms = [](std::size_t samples) {
    return static_cast<std::int64_t>(samples * 1000 / kSampleRate);
  };

  RecognitionResult result = decode(audio, true);
  ASSERT_EQ(result.kind, ResultKind::final);
  ASSERT_GE(result.words.size(), 6u) << result.text;
  std::string joined, beforePause;
  std::int64_t previousEnd = 0;
  bool afterPause = false;
  for (const WordDetail& word : result.words) {
    joined += (joined.empty() ? "" : " ") + word.text;
    EXPECT_LT(word.startMs, word.endMs) << word.text;
    EXPECT_GE(word.startMs, previousEnd) << word.text;
    EXPECT_LE(word.endMs, ms(audio.size()) + 10) << word.text;
    EXPECT_GE(word.confidence, 0.0) << word.text;
    EXPECT_LE(word.confidence, 1.0) << word.text;
    // No word spans the pause: each lies before it or after it.
    EXPECT_TRUE(word.endMs <= ms(first.size()) + 150 ||
                word.startMs >= ms(first.size() + kPause) - 150)
        << word.text << " " << word.startMs << "-" << word.endMs;
    afterPause = afterPause || word.startMs >= ms(first.size() + kPause) - 150;
    if (!afterPause) beforePause += (beforePause.empty() ? "" : " ") + word.text;
    previousEnd = word.endMs;
  }
  EXPECT_TRUE(afterPause);
  EXPECT_NEAR(result.paddingSeconds, UtteranceDecoder::kEndPaddingSeconds, 1e-9);
  EXPECT_NEAR(result.heardSeconds - result.paddingSeconds,
              static_cast<double>(audio.size()) / kSampleRate, 1e-9)
      << "the padding is what was decoded past the audio";
  EXPECT_EQ(lowerWords(joined), lowerWords(result.text));
  EXPECT_GT(result.words.back().confidence, 0.0);

  // The hypotheses are formatted as the final text is: capitalised, with a full stop. Each
  // sentence is its own stretch of speech; the other hypotheses of the last follow the words
  // of the first.
  ASSERT_FALSE(result.alternatives.empty());
  for (const std::string& hypothesis : result.alternatives) {
    ASSERT_FALSE(hypothesis.empty());
    EXPECT_EQ(lowerWords(hypothesis).rfind(lowerWords(beforePause) + " ", 0), 0u) << hypothesis;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(hypothesis.front()))) << hypothesis;
    EXPECT_EQ(hypothesis.back(), '.') << hypothesis;
  }
}

// A dictation that settles itself after the speaker's pause has decoded captured audio only.
TEST_F(WordDetails, NoPaddingWhenADictationSettlesItself) {
  std::vector<std::int16_t> audio = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  ASSERT_FALSE(audio.empty());
  audio.resize(audio.size() + 4 * kSampleRate, 0);
  std::vector<RecognitionResult> results;
  UtteranceDecoder decoding(
      *engine_, Mode::dictation, phrases_,
      [&](RecognitionResult result) { results.push_back(std::move(result)); }, true);
  ASSERT_EQ(decoding.begin(), UtteranceDecoder::State::listening);
  ASSERT_EQ(decoding.append(audio.data(), audio.size()), UtteranceDecoder::State::settled);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back().kind, ResultKind::final);
  EXPECT_EQ(results.back().paddingSeconds, 0);
  EXPECT_FALSE(results.back().words.empty());
}

// Where the speech began is its first voice, not the start of the silence before it: the
// longest a call's utterance runs is counted from there.
TEST_F(WordDetails, SpeechStartsWithTheFirstVoice) {
  constexpr std::size_t kQuiet = 5 * kSampleRate;
  std::vector<std::int16_t> audio(kQuiet, 0);
  std::vector<std::int16_t> hello = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  audio.insert(audio.end(), hello.begin(), hello.end());
  RecognitionResult result = decode(audio, true);
  ASSERT_FALSE(result.words.empty()) << result.text;
  EXPECT_GE(result.speechStartSeconds, 5.0);
  EXPECT_LE(result.speechStartSeconds, result.words.front().endMs / 1000.0);
}

// The real engine, hearing real speech, with words of its own choosing in place of its
// hypothesis: for what the utterance rules make of words an engine may write.
class WordsOfOurChoosing final : public Engine {
 public:
  // With `backwards`, each word is placed to begin before the one before it.
  WordsOfOurChoosing(Engine& engine, std::vector<std::string> words, bool backwards = false)
      : engine_(engine), words_(std::move(words)), backwards_(backwards) {}

  bool finishLoading(std::string& failure) override { return engine_.finishLoading(failure); }
  void startRun(bool partials, const std::string& language) override {
    engine_.startRun(partials, language);
  }
  bool addPhrases(const std::vector<ContextPhrase>& phrases) override {
    return engine_.addPhrases(phrases);
  }
  bool startStretch() override { return engine_.startStretch(); }
  bool hear(const std::int16_t* samples, std::size_t count) override {
    return engine_.hear(samples, count);
  }
  bool endStretch() override { return engine_.endStretch(); }
  bool inSpeech() override { return engine_.inSpeech(); }
  std::size_t speechTailSamples() const override { return engine_.speechTailSamples(); }
  std::size_t leadInSamples() const override { return engine_.leadInSamples(); }
  std::size_t undecodedSpeechSamples() const override { return 0; }
  std::vector<std::string> hypothesis() override {
    return engine_.hypothesis().empty() ? std::vector<std::string>{} : words_;
  }
  // Each word a tenth of a second long, one after another (or each 0.05 s before the last).
  std::vector<EngineWord> words(bool) override {
    std::vector<EngineWord> placed;
    const std::vector<std::string> written = hypothesis();
    for (std::size_t i = 0; i < written.size(); ++i) {
      std::size_t start =
          backwards_ ? (written.size() - i) * kSampleRate / 20 : i * kSampleRate / 10;
      placed.push_back({.text = written[i], .start = start, .end = start + kSampleRate / 10});
    }
    return placed;
  }
  bool isNoise(std::size_t) override { return false; }
  std::vector<std::string> alternatives() override { return {}; }

 private:
  Engine& engine_;
  const std::vector<std::string> words_;
  const bool backwards_;
};

// A word of punctuation alone, which a neural engine may write for a sound, is no word: alone
// it makes no final, and beside words it is left out of the text and the details.
TEST_F(WordDetails, PunctuationAloneIsNoWord) {
  struct Case {
    std::vector<std::string> written;
    std::string text;
    std::vector<std::string> details;
  };
  const Case cases[] = {
      {{"."}, "", {}},
      {{"...", "-", "\"\""}, "", {}},
      {{"Hello", "-", "there."}, "Hello there.", {"Hello", "there"}},
  };
  std::vector<std::int16_t> hello = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  for (const Case& c : cases) {
    WordsOfOurChoosing engine(*engine_, c.written);
    std::vector<RecognitionResult> results = decodeAll(engine, hello, true);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().text, c.text) << c.written.front();
    std::vector<std::string> details;
    for (const auto& word : results.back().words) details.push_back(word.text);
    EXPECT_EQ(details, c.details) << c.written.front();
    for (const RecognitionResult& result : results) {
      if (result.kind == ResultKind::partial) {
        EXPECT_NE(result.text, ".");
      }
    }
  }
}

// At a pause, the audio of the speech that made the final stays with it though its words are
// placed short of its end (an engine's word times may end early): the next utterance does not
// begin inside it and hear its tail as a word of its own.
TEST_F(WordDetails, APauseCutFollowsTheSpeechNotWordsPlacedShortOfIt) {
  std::vector<std::int16_t> audio = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  ASSERT_FALSE(audio.empty());
  // Its speech ends 0.07 s before the file does (above -40 dBFS); a detector may end its fading
  // last sound a little earlier.
  const std::size_t speechEnds = audio.size() - kSampleRate / 5;
  audio.resize(audio.size() + 2 * kSampleRate, 0);
  WordsOfOurChoosing engine(*engine_, {"Hello", "there."});  // placed in its first 0.2 s
  std::size_t nextStart = 0;
  std::vector<RecognitionResult> results = decodeAll(engine, audio, false, &nextStart);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back().text, "Hello there.");
  EXPECT_GE(nextStart, speechEnds);
  EXPECT_LT(nextStart, audio.size());
}

// However an engine places its words, the details give them in the order said, each beginning
// where the one before it ends at the earliest.
TEST_F(WordDetails, WordsStayInTheOrderSaid) {
  std::vector<std::int16_t> hello = testing::readWav(testing::kSpeechFixtures + "hello.wav");
  WordsOfOurChoosing engine(*engine_, {"Hello", "can", "you"}, true);
  std::vector<RecognitionResult> results = decodeAll(engine, hello, true);
  ASSERT_FALSE(results.empty());
  const auto& words = results.back().words;
  ASSERT_EQ(words.size(), 3u);
  for (std::size_t i = 1; i < words.size(); ++i) {
    EXPECT_GE(words[i].startMs, words[i - 1].endMs) << words[i].text;
    EXPECT_GE(words[i].endMs, words[i].startMs) << words[i].text;
  }
}

TEST_F(WordDetails, OnlyWhenAskedFor) {
  RecognitionResult plain = decode(testing::readWav(testing::kSpeechFixtures + "hello.wav"), false);
  EXPECT_FALSE(plain.text.empty());
  EXPECT_TRUE(plain.words.empty());
  EXPECT_TRUE(plain.alternatives.empty());
}

}  // namespace
}  // namespace earshot::speech
