/*
 * Checks the Whisper tokenizer in both directions, against recorded reference ids and against
 * small vocabularies built in memory. The first two tests load model folders from disk and skip
 * when none is there, so a run without models proves only the parsing rules. The last test needs
 * no files: it builds a byte-level vocabulary, shows that it parses, then breaks one input at a
 * time and looks for the matching words in the error.
 */
#include <gtest/gtest.h>

#include "engines/whisper/tokenizer.h"
#include "tests/whisper_models.h"

namespace earshot::whisper {
namespace {

// The reference tokenizer's ids for names, numbers, punctuation, runs of spaces and
// non-ASCII text, in the multilingual and the English-only vocabulary; and back to the text.
TEST(WhisperTokenizer, EncodesAndDecodesAsTheReference) {
  nlohmann::json fixture = testing::whisperFixture("tokens.json");
  int models = 0;
  for (const auto& [name, cases] : fixture["models"].items()) {
    auto folder = testing::whisperModel(name);
    if (!folder) continue;
    ++models;
    std::string error;
    auto tokenizer = Tokenizer::load(*folder, error);
    ASSERT_TRUE(tokenizer) << error;
    for (const nlohmann::json& c : cases) {
      std::string text = c["text"];
      std::vector<int> ids = c["ids"];
      EXPECT_EQ(tokenizer->encode(text), ids) << name << ": " << text;
      EXPECT_EQ(tokenizer->decode(ids), text) << name;
    }
  }
  // Absent models are passed over one by one, so without this count a run that compared nothing
  // would pass.
  if (models == 0) GTEST_SKIP() << "no Whisper model is here";
}

TEST(WhisperTokenizer, SpecialTokens) {
  auto folder = testing::whisperModel("openai--whisper-tiny");
  if (!folder) GTEST_SKIP() << "openai/whisper-tiny is not here";
  std::string error;
  auto tokenizer = Tokenizer::load(*folder, error);
  ASSERT_TRUE(tokenizer) << error;
  EXPECT_EQ(tokenizer->size(), 51865);
  EXPECT_EQ(tokenizer->special("<|endoftext|>"), 50257);
  EXPECT_EQ(tokenizer->special("<|notimestamps|>"), 50363);
  EXPECT_EQ(tokenizer->special("<|0.00|>"), 50364);
  EXPECT_FALSE(tokenizer->special("<|nospeech|>"));
  // Only 2425 is text here; the other five are special tokens, which decode leaves out unless its
  // second argument is true.
  std::vector<int> ids = {50258, 50259, 50359, 50363, 2425, 50257};
  EXPECT_EQ(tokenizer->decode(ids), " Hello");
  EXPECT_EQ(tokenizer->decode(ids, true),
            "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello<|endoftext|>");
  // A special token's name in text is text; an id out of range stands for nothing.
  EXPECT_EQ(tokenizer->decode(tokenizer->encode("<|endoftext|>")), "<|endoftext|>");
  EXPECT_FALSE(tokenizer->isSpecial(tokenizer->encode("<|en|>")[0]));
  EXPECT_EQ(tokenizer->decode(std::vector<int>{-1, 51865, 2425}), " Hello");
  // The bytes of one character split over two tokens, and a token cut from its partner.
  std::vector<int> split = tokenizer->encode("🎉");
  ASSERT_GT(split.size(), 1u);
  EXPECT_EQ(tokenizer->decode(split), "🎉");
  // The lone token holds an incomplete UTF-8 sequence, which comes out as one U+FFFD, the
  // replacement character.
  EXPECT_EQ(tokenizer->decode(std::span(split).first(1)), "\xEF\xBF\xBD");
}

TEST(WhisperTokenizer, RejectsFilesThatAreNotOneVocabulary) {
  // The 256 bytes in GPT-2's byte map, as vocab.json writes them.
  auto vocab = [](const std::string& extra) {
    nlohmann::json json = nlohmann::json::object();
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes stand for themselves and the other 68 take code points from 256 up in byte
      // order. Space is the 33rd of those, so it becomes 256 + 32 = 288, written C4 A0. The
      // highest is 323, so two UTF-8 bytes are enough.
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      char32_t cp = printable ? char32_t(b) : char32_t(next++);
      std::string utf8;
      if (cp < 0x80) {
        utf8 = std::string(1, char(cp));
      } else {
        utf8 = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
      }
      json[utf8] = b;
    }
    // The result of merging "a" and "b"; ids 0 to 256 are now taken, which leaves 257 as the next
    // new one.
    json["ab"] = 256;
    std::string text = json.dump();
    // The closing brace is cut off and put back after the extra text, so that text must begin with
    // a comma.
    return text.substr(0, text.size() - 1) + extra + "}";
  };
  std::string error;
  auto good =
      Tokenizer::parse(vocab(""), "#version: 0.2\na b\n", R"({"<|endoftext|>":257})", error);
  ASSERT_TRUE(good) << error;
  EXPECT_EQ(good->encode("ab a\n"), (std::vector<int>{256, ' ', 'a', '\n'}));
  struct Case {
    std::string vocab, merges, added, words;
  } cases[] = {
      {vocab(""), "a b\n", R"({"<|endoftext|>":300})", "not a new id below 258"},
      {vocab(""), "a b\n", R"({"<|endoftext|>":256})", "not a new id"},
      {vocab(""), "a b\n", R"({"<|endoftext|>":"257"})", "not a new id"},
      {vocab(R"(,"x y":257)"), "a b\n", "{}", "not written in the byte map"},
      {vocab(""), "a c\n", R"({"<|endoftext|>":257})", "line 1 is not a merge"},
      {vocab(""), "#version: 0.2\nab\n", R"({"<|endoftext|>":257})", "line 2 is not a merge"},
      {vocab(""), "", "[]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    // A message left by the previous case could otherwise satisfy the search below.
    error.clear();
    EXPECT_FALSE(Tokenizer::parse(c.vocab, c.merges, c.added, error)) << c.words;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.words << ": " << error;
  }
}

}  // namespace
}  // namespace earshot::whisper
