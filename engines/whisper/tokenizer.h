// A Whisper model's byte-level BPE vocabulary: token ids to UTF-8 text, and text to tokens
// (for prompts) by GPT-2's pre-tokenisation and the model's merges. Read once from
// vocab.json, merges.txt and added_tokens.json; immutable after, so any thread may use it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace earshot::whisper {

class Tokenizer {
 public:
  // The vocabulary of a model folder; nothing, with a line for the user in `error`, when a
  // file is missing or does not describe one vocabulary of consecutive ids.
  static std::optional<Tokenizer> load(const std::filesystem::path& folder, std::string& error);
  static std::optional<Tokenizer> parse(std::string_view vocabJson, std::string_view merges,
                                        std::string_view addedTokensJson, std::string& error);

  // Ids run from 0 to size() − 1.
  int size() const { return int(pieces_.size()); }
  // The id of a special token ("<|endoftext|>", "<|en|>", "<|0.00|>"…), if the model has it.
  std::optional<int> special(std::string_view name) const;
  bool isSpecial(int id) const;
  // The bytes a text token stands for (not always whole UTF-8 characters); the name of a
  // special token; empty for an id out of range.
  const std::string& piece(int id) const;

  // The text of the tokens: their bytes joined, special tokens left out, or written by name
  // when `nameSpecials`; bytes that are not UTF-8 become U+FFFD.
  std::string decode(std::span<const int> ids, bool nameSpecials = false) const;
  // The tokens of a text. Special tokens' names in it are plain text, not special tokens.
  std::vector<int> encode(std::string_view text) const;

 private:
  Tokenizer() = default;
  std::vector<int> bytePairs(std::string_view word) const;

  std::vector<std::string> pieces_;                    // by id: bytes, or a special token's name
  std::vector<bool> special_;                          // by id
  std::unordered_map<std::string, int> specials_;      // name → id
  std::unordered_map<std::string, int> byBytes_;       // bytes of a text token → id
  std::array<int, 256> byteIds_{};                     // the token of each single byte
  std::unordered_map<std::uint64_t, int> mergeRanks_;  // (left id, right id) → rank
  std::vector<int> merged_;                            // by rank: the merged token
};

}  // namespace earshot::whisper
