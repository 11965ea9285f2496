#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "engines/whisper/generation_rules.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/search.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/whisper_model.h"
#include "tests/speech_audio.h"
#include "tests/whisper_models.h"

namespace earshot::whisper {
namespace {

// A vocabulary of the 256 bytes, two words and a multilingual model's special tokens.
enum Id {
  kSpace = ' ',
  kHello = 256,
  kWorld,
  kComma,  // ",", in the model's suppress list
  kEnd,
  kStart,
  kEnglish,
  kGerman,
  kTranslate,
  kTranscribe,
  kStartOfLm,
  kStartOfPrevious,
  kNoSpeech,
  kNoTimestamps,
  kFirstTimestamp,
  kVocabulary
};

std::string byteMapped(int b) {
  static const std::vector<std::string> map = [] {
    std::vector<std::string> names(256);
    int next = 256;
    for (int c = 0; c < 256; ++c) {
      bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || c >= 0xAE;
      int cp = printable ? c : next++;
      names[c] = cp < 0x80 ? std::string(1, char(cp))
                           : std::string{char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    }
    return names;
  }();
  return map[b];
}

struct Model {
  Tokenizer tokenizer;
  GenerationRules rules;
};

const Model& model() {
  static const Model m = [] {
    nlohmann::json vocab;
    for (int b = 0; b < 256; ++b) vocab[byteMapped(b)] = b;
    vocab[byteMapped(' ') + "hello"] = int(kHello);
    vocab[byteMapped(' ') + "world"] = int(kWorld);
    vocab[byteMapped(' ') + ","] = int(kComma);
    vocab["<|endoftext|>"] = int(kEnd);
    nlohmann::json added = {{"<|startoftranscript|>", kStart},
                            {"<|en|>", kEnglish},
                            {"<|de|>", kGerman},
                            {"<|translate|>", kTranslate},
                            {"<|transcribe|>", kTranscribe},
                            {"<|startoflm|>", kStartOfLm},
                            {"<|startofprev|>", kStartOfPrevious},
                            {"<|nocaptions|>", kNoSpeech},
                            {"<|notimestamps|>", kNoTimestamps},
                            {"<|0.00|>", kFirstTimestamp}};
    std::string error;
    auto tokenizer = Tokenizer::parse(vocab.dump(), "", added.dump(), error);
    EXPECT_TRUE(tokenizer) << error;
    nlohmann::json config = {
        {"decoder_start_token_id", kStart},
        {"eos_token_id", kEnd},
        {"no_timestamps_token_id", kNoTimestamps},
        {"is_multilingual", true},
        {"lang_to_id", {{"<|en|>", kEnglish}, {"<|de|>", kGerman}}},
        {"task_to_id", {{"transcribe", kTranscribe}, {"translate", kTranslate}}},
        {"suppress_tokens", {kComma}},
        {"begin_suppress_tokens", {kSpace, kEnd}},
        {"alignment_heads", {{0, 0}, {1, 1}}}};
    auto rules = GenerationRules::parse(config.dump(), *tokenizer, {kVocabulary, 2, 2, 448}, error);
    EXPECT_TRUE(rules) << error;
    return Model{*tokenizer, *rules};
  }();
  return m;
}

// Logits from a script of the tokens fed so far; attention from another.
class ScriptedDecoder : public TokenDecoder {
 public:
  using Script = std::function<std::map<int, float>(const std::vector<int>& fed)>;
  using Attention = std::function<float(int head, int position, int frame)>;
  ScriptedDecoder(Script script, int frames = 50, Attention attention = nullptr)
      : script_(std::make_shared<Script>(std::move(script))),
        frames_(frames),
        attention_(std::move(attention)) {}

  void feed(std::span<const int> tokens, std::vector<float>& logits) override {
    fed_.insert(fed_.end(), tokens.begin(), tokens.end());
    logits.assign(kVocabulary, -30.0f);
    for (auto [id, value] : (*script_)(fed_)) logits[id] = value;
  }
  int length() const override { return int(fed_.size()); }
  void truncate(int length) override { fed_.resize(std::min<std::size_t>(length, fed_.size())); }
  std::unique_ptr<TokenDecoder> clone() const override {
    return std::make_unique<ScriptedDecoder>(*this);
  }
  std::vector<std::vector<float>> alignmentAttention() const override {
    std::vector<std::vector<float>> heads;
    for (int h = 0; h < 2; ++h) {
      std::vector<float>& head = heads.emplace_back();
      for (int p = 0; p < length(); ++p) {
        for (int f = 0; f < frames_; ++f) head.push_back(attention_ ? attention_(h, p, f) : 1.0f);
      }
    }
    return heads;
  }
  int audioFrames() const override { return frames_; }

  const std::vector<int>& fed() const { return fed_; }

 private:
  std::shared_ptr<Script> script_;
  int frames_;
  Attention attention_;
  std::vector<int> fed_;
};

// The tokens fed after the start sequence of a multilingual model.
std::vector<int> textOf(const std::vector<int>& fed) {
  auto start = std::find(fed.begin(), fed.end(), int(kNoTimestamps));
  return start == fed.end() ? std::vector<int>{} : std::vector<int>(start + 1, fed.end());
}

// " hello world" and end, each nearly certain.
std::map<int, float> helloWorld(const std::vector<int>& fed) {
  std::vector<int> text = textOf(fed);
  if (text.empty()) return {{kHello, 10}};
  if (text.size() == 1) return {{kWorld, 10}};
  return {{kEnd, 10}};
}

Transcript run(ScriptedDecoder& decoder, const SearchOptions& options = {}) {
  std::string error;
  auto transcript = search(decoder, model().tokenizer, model().rules, options, error);
  EXPECT_TRUE(transcript) << error;
  return transcript.value_or(Transcript{});
}

TEST(WhisperSearch, StartSequencePromptAndGreedyText) {
  ScriptedDecoder decoder(helloWorld);
  Transcript t = run(decoder);
  EXPECT_EQ(t.text, "hello world");
  EXPECT_EQ(t.tokens, (std::vector<int>{kHello, kWorld}));
  EXPECT_EQ(decoder.fed(),
            (std::vector<int>{kStart, kEnglish, kTranscribe, kNoTimestamps, kHello, kWorld}));
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.temperature, 0);
  EXPECT_FALSE(t.silent || t.looping);
  // Each step: logit 10 against kVocabulary − 1 others at −30, of which the suppressed count
  // nothing.
  ASSERT_EQ(t.tokenProbabilities.size(), 2u);
  EXPECT_GT(t.tokenProbabilities[0], 0.999f);
  EXPECT_NEAR(t.avgLogProb, 0, 1e-4);
  EXPECT_LT(t.noSpeechProb, 1e-10);

  // A prompt of 300 tokens: its last 223 after <|startofprev|>, then the start sequence.
  SearchOptions prompted;
  for (int i = 0; i < 300; ++i) prompted.prompt.push_back('a' + i % 26);
  prompted.language = "de";
  ScriptedDecoder withPrompt(helloWorld);
  t = run(withPrompt, prompted);
  const std::vector<int>& fed = withPrompt.fed();
  ASSERT_EQ(fed.size(), 1 + 223 + 4 + 2u);
  EXPECT_EQ(fed[0], kStartOfPrevious);
  EXPECT_EQ(std::vector<int>(fed.begin() + 1, fed.begin() + 224),
            std::vector<int>(prompted.prompt.end() - 223, prompted.prompt.end()));
  EXPECT_EQ(std::vector<int>(fed.begin() + 224, fed.begin() + 228),
            (std::vector<int>{kStart, kGerman, kTranscribe, kNoTimestamps}));
  EXPECT_EQ(t.language, "de");
  EXPECT_EQ(t.text, "hello world");
}

TEST(WhisperSearch, LanguageFromTheModelAndErrors) {
  // "auto": the language token likeliest at the start-of-transcript position.
  ScriptedDecoder german([](const std::vector<int>& fed) -> std::map<int, float> {
    if (fed.back() == kStart) return {{kGerman, 5}, {kEnglish, 4}};
    return helloWorld(fed);
  });
  SearchOptions options;
  options.language = "auto";
  EXPECT_EQ(run(german, options).language, "de");

  struct Case {
    std::string language;
    std::vector<int> prompt;
    double seconds;
    std::string words;
  } cases[] = {
      {"fr", {}, 1, "no language \"fr\""},          {"en", {'a', kEnd}, 1, "not a text token"},
      {"en", {kVocabulary}, 1, "not a text token"}, {"en", {}, 0, "out of range"},
      {"en", {}, std::nan(""), "out of range"},
  };
  for (const Case& c : cases) {
    ScriptedDecoder decoder(helloWorld);
    SearchOptions o;
    o.language = c.language;
    o.prompt = c.prompt;
    o.audioSeconds = c.seconds;
    std::string error;
    EXPECT_FALSE(search(decoder, model().tokenizer, model().rules, o, error)) << c.words;
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
  }

  // A decoder whose logits do not fit the vocabulary.
  class Short : public ScriptedDecoder {
   public:
    Short() : ScriptedDecoder(helloWorld) {}
    void feed(std::span<const int> tokens, std::vector<float>& logits) override {
      ScriptedDecoder::feed(tokens, logits);
      logits.pop_back();
    }
  } shortDecoder;
  std::string error;
  EXPECT_FALSE(search(shortDecoder, model().tokenizer, model().rules, {}, error));
  EXPECT_NE(error.find("logits"), std::string::npos) << error;
}

// The likeliest token at each step is one the rules forbid there; the next likeliest is taken.
TEST(WhisperSearch, SuppressesByTheRules) {
  struct Case {
    const char* what;
    int forbidden;
    bool onlyFirst;  // allowed after the first step
  } cases[] = {
      {"a blank first", kSpace, true},         {"end-of-text first", kEnd, true},
      {"the model's list", kComma, false},     {"a task token", kTranslate, false},
      {"a language", kGerman, false},          {"no-speech", kNoSpeech, false},
      {"a timestamp", kFirstTimestamp, false},
  };
  for (const Case& c : cases) {
    ScriptedDecoder decoder([&](const std::vector<int>& fed) -> std::map<int, float> {
      std::vector<int> text = textOf(fed);
      if (text.size() < 2) return {{c.forbidden, 12}, {kHello, 10}, {kEnd, 8}};
      return {{kEnd, 10}};
    });
    Transcript t = run(decoder);
    std::vector<int> expected = {kHello, c.onlyFirst ? c.forbidden : kHello};
    if (c.forbidden == kEnd) expected.pop_back();
    EXPECT_EQ(t.tokens, expected) << c.what;
  }
}

TEST(WhisperSearch, TokenBoundFollowsTheAudio) {
  struct Case {
    double seconds;
    int minTokens;
    std::size_t tokens;
  } cases[] = {{1, 24, 24}, {10, 24, 120}, {30, 24, 224}, {0.5, 3, 6}};
  for (const Case& c : cases) {
    ScriptedDecoder decoder([](const std::vector<int>&) -> std::map<int, float> {
      return {{kHello, 10}};
    });
    SearchOptions options;
    options.audioSeconds = c.seconds;
    options.minTokens = c.minTokens;
    Transcript t = run(decoder, options);
    EXPECT_EQ(t.tokens.size(), c.tokens) << c.seconds << " s";
    // Nothing but " hello" can come at any temperature: a loop to the end.
    EXPECT_TRUE(t.looping);
    EXPECT_EQ(t.temperature, 1.0f);
  }
}

// Greedy decoding repeats " hello" to the bound; sampling at a higher temperature finds
// " world" and the end, and the same seed finds the same.
TEST(WhisperSearch, FallsBackOnALoop) {
  auto script = [](const std::vector<int>& fed) -> std::map<int, float> {
    std::vector<int> text = textOf(fed);
    if (text.empty()) return {{kHello, 10}};
    if (text.back() == kWorld) return {{kEnd, 10}};
    return {{kHello, 2.0f}, {kWorld, 1.9f}};
  };
  ScriptedDecoder first(script), second(script);
  Transcript t = run(first), again = run(second);
  EXPECT_GT(t.temperature, 0);
  EXPECT_FALSE(t.looping);
  EXPECT_TRUE(t.text.ends_with("hello world")) << t.text;
  EXPECT_GT(t.avgLogProb, -1);
  EXPECT_LE(t.compressionRatio, 2.4f);
  EXPECT_EQ(again.tokens, t.tokens);
  EXPECT_EQ(again.temperature, t.temperature);

  // Sampling leaves the loop for the first byte of "é" (C3 A9); an attempt that ends after
  // that lone byte is no text, and the search goes on to the last temperature.
  for (bool whole : {true, false}) {
    ScriptedDecoder decoder([whole](const std::vector<int>& fed) -> std::map<int, float> {
      std::vector<int> text = textOf(fed);
      if (text.empty()) return {{kHello, 10}};
      if (text.back() == 0xC3) return {{whole ? 0xA9 : int(kEnd), 10}};
      if (text.back() == 0xA9) return {{kEnd, 10}};
      return {{kHello, 2.0f}, {0xC3, 1.9f}};
    });
    t = run(decoder);
    EXPECT_EQ(t.looping, !whole) << t.text;
    if (whole) {
      EXPECT_GT(t.temperature, 0);
      EXPECT_LT(t.temperature, 1.0f);
      EXPECT_TRUE(t.text.ends_with("hello\xC3\xA9")) << t.text;
    } else {
      EXPECT_EQ(t.temperature, 1.0f);
    }
  }
}

TEST(WhisperSearch, SilenceIsDropped) {
  // No speech is likely and the text is not (eight tokens alike at each step).
  auto unsure = [](float noSpeech) {
    return [noSpeech](const std::vector<int>& fed) -> std::map<int, float> {
      if (fed.back() == kStart) return {{kNoSpeech, noSpeech}, {kEnglish, 0}};
      if (textOf(fed).size() == 2) return {{kEnd, 10}};
      return {{kHello, 5}, {kWorld, 5}, {'a', 5}, {'b', 5}, {'c', 5}, {'d', 5}, {'e', 5}, {'f', 5}};
    };
  };
  ScriptedDecoder silent(unsure(10));
  Transcript t = run(silent);
  EXPECT_TRUE(t.silent);
  EXPECT_GT(t.noSpeechProb, 0.6f);
  EXPECT_LT(t.avgLogProb, -1);
  EXPECT_TRUE(t.text.empty() && t.tokens.empty() && t.words.empty());
  EXPECT_EQ(t.temperature, 0) << "silence needs no fallback";

  // Speech likely: the same doubts fall back through every temperature, and the text stays
  // (every attempt is as likely: the first).
  ScriptedDecoder speech(unsure(-10));
  t = run(speech);
  EXPECT_FALSE(t.silent);
  EXPECT_EQ(t.temperature, 0);
  EXPECT_EQ(t.tokens.size(), 2u);

  // No speech likely, but the text is sure: kept.
  ScriptedDecoder sure([](const std::vector<int>& fed) -> std::map<int, float> {
    if (fed.back() == kStart) return {{kNoSpeech, 10}};
    return helloWorld(fed);
  });
  t = run(sure);
  EXPECT_FALSE(t.silent);
  EXPECT_EQ(t.text, "hello world");
}

// Greedy writes " hello" (one chance in twelve) and a sure end: too unlikely, so the search
// samples, and sampling mostly wanders off into bytes, each as doubtful, up to the bound. No
// temperature settles; the likeliest attempt is kept, with its words, not the last one.
TEST(WhisperSearch, KeepsTheLikeliestAttemptWhenNoneSettles) {
  ScriptedDecoder decoder([](const std::vector<int>& fed) -> std::map<int, float> {
    std::vector<int> text = textOf(fed);
    if (!text.empty() && text.back() == kHello) return {{kEnd, 10}};
    std::map<int, float> doubts = {{kHello, 0.1f}, {kEnd, 0}};
    for (int c = 'a'; c <= 'l'; ++c) doubts[c] = 0;
    return doubts;
  });
  SearchOptions options;
  options.wordTimes = true;
  Transcript t = run(decoder, options);
  EXPECT_LT(t.avgLogProb, -1);
  EXPECT_EQ(t.temperature, 0);
  EXPECT_FALSE(t.looping);
  EXPECT_EQ(t.text, "hello");
  ASSERT_EQ(t.words.size(), 1u);
  EXPECT_EQ(t.words[0].text, "hello");
  EXPECT_EQ(textOf(decoder.fed()), (std::vector<int>{kHello, kEnd}));
}

// Greedy takes " hello" (0.6) and then doubts; the beam finds " world" (0.4) and a sure end,
// and offers the other finished texts.
TEST(WhisperSearch, BeamFindsTheLikelierText) {
  auto script = [](const std::vector<int>& fed) -> std::map<int, float> {
    std::vector<int> text = textOf(fed);
    if (text.empty()) return {{kHello, std::log(0.6f)}, {kWorld, std::log(0.4f)}};
    if (text.back() == kWorld) return {{kEnd, 20}};
    if (text.size() == 1) return {{kEnd, 0}, {'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}};
    return {{kEnd, 20}};
  };
  ScriptedDecoder greedy(script), beam(script);
  EXPECT_EQ(run(greedy).tokens.front(), kHello);
  SearchOptions options;
  options.beamSize = 5;
  Transcript t = run(beam, options);
  EXPECT_EQ(t.tokens, std::vector<int>{kWorld});
  EXPECT_EQ(t.text, "world");
  EXPECT_NEAR(t.tokenProbabilities[0], 0.4f, 1e-3);
  EXPECT_EQ(t.alternatives, (std::vector<std::string>{"helloa", "hellob", "helloc", "hello"}));
}

TEST(WhisperWordTiming, WarpPathFollowsTheCheapCells) {
  // A diagonal of zeros in ones, three rows over six columns: two columns a row.
  std::vector<float> cost(18, 1.0f);
  for (int r = 0; r < 3; ++r) cost[r * 6 + 2 * r] = cost[r * 6 + 2 * r + 1] = 0;
  EXPECT_EQ(warpPath(cost, 3, 6),
            (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}));
  // Square: the diagonal itself; one row: along it; the wrong size: nothing.
  EXPECT_EQ(warpPath(std::vector<float>(4, 0.0f), 2, 2),
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
  EXPECT_EQ(warpPath(std::vector<float>(3, 0.0f), 1, 3).size(), 3u);
  EXPECT_TRUE(warpPath(std::vector<float>(3, 0.0f), 2, 2).empty());
}

// Attention that moves along the audio as the text goes on gives each word its stretch.
TEST(WhisperWordTiming, WordsFromTheAlignmentHeads) {
  // Position p (after the four of the start sequence) looks at frames 10 (p − 3) … + 9; the
  // one before end-of-text looks on past the audio too.
  auto attention = [](int, int position, int frame) {
    int text = position - 3;
    if (text == 2 && frame >= 20) return 1.0f;
    return text >= 0 && frame >= 10 * text && frame < 10 * text + 10 ? 1.0f : 0.01f;
  };
  ScriptedDecoder decoder(
      [](const std::vector<int>& fed) -> std::map<int, float> {
        std::vector<int> text = textOf(fed);
        if (text.size() == 0) return {{kHello, 10}};
        if (text.size() == 1) return {{'s', 10}};
        if (text.size() == 2) return {{kWorld, 10}};
        return {{kEnd, 10}};
      },
      100, attention);
  SearchOptions options;
  options.wordTimes = true;
  options.audioSeconds = 1.0;  // 50 of the window's 100 frames
  Transcript t = run(decoder, options);
  ASSERT_EQ(t.text, "hellos world");
  ASSERT_EQ(t.words.size(), 2u);
  EXPECT_EQ(t.words[0].text, "hellos");
  EXPECT_EQ(t.words[1].text, "world");
  // Tokens begin at frames 0, 10, 20: 20 ms a frame; " world" ends within the audio.
  EXPECT_NEAR(t.words[0].startMs, 0, 20);
  EXPECT_NEAR(t.words[0].endMs, 400, 40);
  EXPECT_NEAR(t.words[1].startMs, 400, 40);
  EXPECT_LE(t.words[1].endMs, 1000);
  EXPECT_GT(t.words[1].confidence, 0.99f);
  // End-of-text was fed for its own attention row.
  EXPECT_EQ(decoder.fed().back(), kEnd);
}

// openai/whisper-tiny over the reference's clips: the front end, the int8 network over the
// 30 s window and a search without fallback give the reference's greedy and 5-beam tokens
// (kwame.wav, where the two part, too). The int8 weights move the no-speech probability by at
// most 0.0072 and the average log-probability by 0.0066, but 0.043 where greedy and beam part.
TEST(WhisperSearch, TokensOfTheRealModel) {
  auto folder = testing::whisperModel("openai--whisper-tiny");
  if (!folder) GTEST_SKIP() << "openai/whisper-tiny is not here";
  std::string error;
  auto tokenizer = Tokenizer::load(*folder, error);
  ASSERT_TRUE(tokenizer) << error;
  auto front = LogMel::load(*folder, error);
  ASSERT_TRUE(front) << error;
  auto network = WhisperModel::load(folder->string(), &error);
  ASSERT_TRUE(network) << error;
  const WhisperConfig& config = network->config();
  auto rules = GenerationRules::load(
      *folder, *tokenizer,
      {config.vocabulary, config.decoderLayers, config.decoderHeads, config.textPositions}, error);
  ASSERT_TRUE(rules) << error;
  nlohmann::json fixture = testing::whisperFixture("greedy.json");
  for (const auto& [file, clip] : fixture["models"]["openai--whisper-tiny"].items()) {
    SCOPED_TRACE(file);
    std::vector<float> audio;
    for (std::int16_t s : testing::fixtureSamples(file)) audio.push_back(s / 32768.0f);
    std::vector<float> features;
    const int frames = front->maxFrames();
    ASSERT_TRUE(front->compute(audio, frames, features));
    auto decoder = network->startDecoding(network->encode(features.data(), frames), {});
    ASSERT_TRUE(decoder);
    SearchOptions options;
    options.audioSeconds = double(audio.size()) / 16000;
    options.fallback = false;
    auto greedy = search(*decoder, *tokenizer, *rules, options, error);
    ASSERT_TRUE(greedy) << error;
    EXPECT_EQ(greedy->tokens, clip["tokens"].get<std::vector<int>>()) << greedy->text;
    EXPECT_NEAR(greedy->noSpeechProb, clip["noSpeechProb"].get<double>(), 0.01);
    const bool nearTie = clip["tokens"] != clip["beamTokens"];
    EXPECT_NEAR(greedy->avgLogProb, clip["avgLogProb"].get<double>(), nearTie ? 0.05 : 0.01);
    options.beamSize = 5;
    auto beam = search(*decoder, *tokenizer, *rules, options, error);
    ASSERT_TRUE(beam) << error;
    EXPECT_EQ(beam->tokens, clip["beamTokens"].get<std::vector<int>>()) << beam->text;
  }
}

}  // namespace
}  // namespace earshot::whisper
