/*
 * Checks the rules that steer token generation, as read from a model's own files. One test loads
 * the cached models and compares the special tokens, languages, suppressed ids and alignment heads
 * with known values. The other spoils one part of a good generation_config.json at a time and
 * expects an error that names it. The tokenizer must load first, since the rules are checked
 * against it, and the decoder's shape sets the limits for ids and heads. Both tests skip when no
 * model they need is cached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "engines/whisper/generation_rules.h"
#include "tests/whisper_models.h"

namespace earshot::whisper {
namespace {

// The ids must be in ascending order, as binary search can miss an id in an unsorted list; the
// rules' suppress list has to keep to that.
bool has(const std::vector<int>& sorted, int id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// The two kinds of model, whose special tokens lie one apart, read from their own files.
TEST(WhisperGenerationRules, ReadFromTheModelsFiles) {
  struct Case {
    std::string model;
    // The vocabulary, the decoder's layers, its heads per layer and the longest text, in that
    // order. The last reappears as maxLength below.
    DecoderShape shape;
    int endOfText;  // the others follow from it
    bool multilingual;
    std::vector<std::pair<int, int>> heads;
  } cases[] = {
      {"openai--whisper-tiny",
       {51865, 4, 6, 448},
       50257,
       true,
       {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
      {"openai--whisper-base.en",
       {51864, 6, 8, 448},
       50256,
       false,
       {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
  };
  int models = 0;
  for (const Case& c : cases) {
    auto folder = testing::whisperModel(c.model);
    // An absent model is passed over, and the test skips only when neither is there.
    if (!folder) continue;
    ++models;
    std::string error;
    auto tokenizer = Tokenizer::load(*folder, error);
    ASSERT_TRUE(tokenizer) << error;
    auto rules = GenerationRules::load(*folder, *tokenizer, c.shape, error);
    ASSERT_TRUE(rules) << error;
    // The other ids are checked as offsets from this one. The multilingual model's 50257 puts
    // transcribe at 50359 and noTimestamps at 50363; the English one's 50256 puts them at 50358
    // and 50362.
    const int eot = c.endOfText;
    EXPECT_EQ(rules->endOfText, eot) << c.model;
    EXPECT_EQ(rules->startOfTranscript, eot + 1);
    EXPECT_EQ(rules->transcribe, eot + 102);
    EXPECT_EQ(rules->startOfPrevious, eot + 104);
    EXPECT_EQ(rules->noSpeech, eot + 105);
    EXPECT_EQ(rules->noTimestamps, eot + 106);
    EXPECT_EQ(rules->multilingual, c.multilingual);
    // The English-only model lists no languages, so the lookup of "en" below is made for the
    // multilingual one alone.
    EXPECT_EQ(rules->languages.size(), c.multilingual ? 99u : 0u);
    if (c.multilingual) {
      EXPECT_EQ(rules->languages.at("en"), eot + 2);
    }
    // The languages read before the model loads are the ones its rules know.
    std::set<std::string> known;
    for (const auto& [code, token] : rules->languages) known.insert(code);
    EXPECT_EQ(languagesOf(*readGenerationConfig(*folder, error), error), known) << c.model;
    EXPECT_EQ(rules->beginSuppress, (std::vector<int>{220, eot}));
    EXPECT_EQ(rules->alignmentHeads, c.heads);
    EXPECT_EQ(rules->maxLength, 448);
    // The model's list (a comma-like 1, a quote 2…), every task, language and timestamp
    // token, but never end-of-text.
    for (int id : {1, 2, eot + 1, eot + 2, eot + 101, eot + 102, eot + 105, eot + 107,
                   c.shape.vocabulary - 1}) {
      EXPECT_TRUE(has(rules->suppress, id)) << c.model << " " << id;
    }
    // End-of-text is barred at the first step by beginSuppress, but suppressing it throughout
    // would leave decoding no way to end by itself. The same split holds for 220.
    EXPECT_FALSE(has(rules->suppress, eot));
    EXPECT_FALSE(has(rules->suppress, 220));
  }
  if (models == 0) GTEST_SKIP() << "no Whisper model is here";
}

// A model whose files lack a rule or contradict the vocabulary or the decoder: an error that
// names what is wrong.
TEST(WhisperGenerationRules, RejectsFilesThatContradictTheModel) {
  auto folder = testing::whisperModel("openai--whisper-tiny");
  if (!folder) GTEST_SKIP() << "openai/whisper-tiny is not here";
  std::string error;
  auto tokenizer = Tokenizer::load(*folder, error);
  ASSERT_TRUE(tokenizer) << error;
  std::ifstream in(*folder / "generation_config.json");
  const nlohmann::json original =
      nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const DecoderShape shape{51865, 4, 6, 448};
  // Each case breaks one agreement, often by a single step. Ids end at 51864, so 51865 is the
  // first outside; layers run from 0 to 3, so head (4, 0) names one too many; transcribe is 50359,
  // not 50358. The last case leaves the file alone and shrinks the decoder's vocabulary instead.
  struct Case {
    std::function<void(nlohmann::json&)> change;
    DecoderShape shape;
    std::string words;
  } cases[] = {
      {[](auto& j) { j["eos_token_id"] = 50256; }, shape, "eos_token_id is not <|endoftext|>"},
      {[](auto& j) { j.erase("eos_token_id"); }, shape, "eos_token_id missing"},
      {[](auto& j) { j["decoder_start_token_id"] = "50258"; }, shape, "decoder_start_token_id"},
      {[](auto& j) { j["no_timestamps_token_id"] = 50362; }, shape, "no_timestamps_token_id"},
      {[](auto& j) { j["suppress_tokens"].push_back(51865); }, shape, "suppress_tokens"},
      {[](auto& j) { j.erase("begin_suppress_tokens"); }, shape, "begin_suppress_tokens"},
      {[](auto& j) {
         j["alignment_heads"].push_back({4, 0});
       },
       shape, "alignment_heads names"},
      {[](auto& j) { j["alignment_heads"] = nlohmann::json::array(); }, shape, "alignment_heads"},
      {[](auto& j) { j["lang_to_id"]["<|en|>"] = 50260; }, shape, "\"<|en|>\" is not"},
      {[](auto& j) { j["lang_to_id"]["<|xx|>"] = 50260; }, shape, "\"<|xx|>\" is not"},
      {[](auto& j) { j.erase("lang_to_id"); }, shape, "without lang_to_id"},
      {[](auto& j) { j["is_multilingual"] = "yes"; }, shape, "is_multilingual"},
      {[](auto& j) { j["task_to_id"]["transcribe"] = 50358; }, shape, "task_to_id"},
      {[](auto&) {}, {51000, 4, 6, 448}, "the decoder writes 51000"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the changes do not add up.
    nlohmann::json changed = original;
    c.change(changed);
    error.clear();
    // parse() takes the text itself, so the cached model's file stays untouched.
    EXPECT_FALSE(GenerationRules::parse(changed.dump(), *tokenizer, c.shape, error)) << c.words;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.words << ": " << error;
  }
  EXPECT_FALSE(GenerationRules::parse("{", *tokenizer, shape, error));
  // Here load() has to fail on the absent file, and the message must name it.
  EXPECT_FALSE(GenerationRules::load("/nonexistent", *tokenizer, shape, error));
  EXPECT_NE(error.find("generation_config.json: missing"), std::string::npos) << error;

  // Without alignment heads: every head of the upper half of the layers.
  nlohmann::json headless = original;
  headless.erase("alignment_heads");
  auto rules = GenerationRules::parse(headless.dump(), *tokenizer, shape, error);
  ASSERT_TRUE(rules) << error;
  // Of 4 layers the upper half is 2 and 3, with 6 heads each: 12 pairs, starting at (2, 0).
  EXPECT_EQ(rules->alignmentHeads.size(), 12u);
  EXPECT_EQ(rules->alignmentHeads.front(), std::make_pair(2, 0));
}

}  // namespace
}  // namespace earshot::whisper
