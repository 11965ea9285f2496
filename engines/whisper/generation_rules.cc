/*
 * Builds a model's decoding rules from its JSON and refuses files that disagree with the tokenizer
 * or the decoder's shape. load() reads the bytes and passes them to parse(), which settles the
 * special tokens first, because the task check and the suppress list use them, then the languages,
 * token lists, alignment heads and limits. A failed check ends the parse with a message in error.
 * languagesOf() reads the same language table without needing a tokenizer or shape.
 */
#include "engines/whisper/generation_rules.h"

#include <algorithm>

#include "engines/whisper/json_file.h"

namespace earshot::whisper {
namespace {

// The ids of a list at `key` below `limit`; nothing when it is missing or not such a list.
std::optional<std::vector<int>> idList(const nlohmann::json& json, const char* key, int limit) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_array()) return std::nullopt;
  std::vector<int> ids;
  for (const nlohmann::json& id : *it) {
    // Read as long long for the range check: narrowed to int first, 4294967296 would typically
    // become 0 and pass. One bad id rejects the whole list, while an empty list is accepted.
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() >= limit) {
      return std::nullopt;
    }
    ids.push_back(id.get<int>());
  }
  return ids;
}

}  // namespace

// The most a generation_config.json is read to: the models' own are 2 to 4 KiB.
constexpr std::size_t kMaxGenerationConfigBytes = 16 << 20;

std::optional<std::string> readGenerationConfig(const std::filesystem::path& folder,
                                                std::string& error) {
  return readModelFile(folder / "generation_config.json", kMaxGenerationConfigBytes, error);
}

std::optional<GenerationRules> GenerationRules::load(const std::filesystem::path& folder,
                                                     const Tokenizer& tokenizer,
                                                     const DecoderShape& shape,
                                                     std::string& error) {
  auto bytes = readGenerationConfig(folder, error);
  if (!bytes) return std::nullopt;
  auto rules = parse(*bytes, tokenizer, shape, error);
  // parse() knows no path, so it is put in front here; a failed read returned above with a message
  // that already names the file.
  if (!rules) error = (folder / "generation_config.json").string() + ": " + error;
  return rules;
}

std::optional<GenerationRules> GenerationRules::parse(std::string_view generationConfigJson,
                                                      const Tokenizer& tokenizer,
                                                      const DecoderShape& shape,
                                                      std::string& error) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object either, so one
  // test covers both.
  nlohmann::json json = nlohmann::json::parse(generationConfigJson, nullptr, false);
  if (!json.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // Fewer tokens than logits is allowed, and the surplus ids are suppressed below; a token beyond
  // the last logit could never be scored.
  if (tokenizer.size() > shape.vocabulary) {
    error = "the vocabulary has " + std::to_string(tokenizer.size()) +
            " tokens, the decoder writes " + std::to_string(shape.vocabulary);
    return std::nullopt;
  }
  GenerationRules rules;
  // A special token by name; when the file gives its id under `key` too, the two agree.
  auto special = [&](int& id, std::initializer_list<const char*> names, const char* key) {
    // The names are tried in order and the first one present wins, so a vocabulary may spell
    // noSpeech either way. A key missing from the file passes here; a null key means there is
    // nothing to compare.
    std::optional<int> named;
    for (const char* name : names) {
      if (!named) named = tokenizer.special(name);
    }
    if (!named) {
      error = std::string("the vocabulary has no ") + *names.begin();
      return false;
    }
    id = *named;
    auto it = key ? json.find(key) : json.end();
    if (it != json.end() && !(it->is_number_integer() && it->get<long long>() == id)) {
      error = std::string(key) + " is not " + *names.begin() + " (" + std::to_string(id) + ")";
      return false;
    }
    return true;
  };
  // The chain stops at the first failure, so error describes that token.
  if (!special(rules.endOfText, {"<|endoftext|>"}, "eos_token_id") ||
      !special(rules.startOfTranscript, {"<|startoftranscript|>"}, "decoder_start_token_id") ||
      !special(rules.transcribe, {"<|transcribe|>"}, nullptr) ||
      !special(rules.startOfPrevious, {"<|startofprev|>"}, "prev_sot_token_id") ||
      !special(rules.noSpeech, {"<|nospeech|>", "<|nocaptions|>"}, nullptr) ||
      !special(rules.noTimestamps, {"<|notimestamps|>"}, "no_timestamps_token_id")) {
    return std::nullopt;
  }
  // special() lets a missing key through, so the three required ones are demanded here;
  // prev_sot_token_id stays optional.
  for (const char* key : {"decoder_start_token_id", "eos_token_id", "no_timestamps_token_id"}) {
    if (!json.contains(key)) {
      error = std::string(key) + " missing";
      return std::nullopt;
    }
  }

  auto tasks = json.find("task_to_id");
  if (tasks != json.end()) {
    auto transcribe = tasks->is_object() ? tasks->find("transcribe") : tasks->end();
    if (!tasks->is_object() || transcribe == tasks->end() ||
        !(transcribe->is_number_integer() && transcribe->get<long long>() == rules.transcribe)) {
      error = "task_to_id has no transcribe task of <|transcribe|>";
      return std::nullopt;
    }
  }
  auto languages = json.find("lang_to_id");
  if (languages != json.end()) {
    if (!languages->is_object()) {
      error = "lang_to_id is not an object";
      return std::nullopt;
    }
    for (const auto& [name, id] : languages->items()) {
      auto token = tokenizer.special(name);
      if (!name.starts_with("<|") || !name.ends_with("|>") || name.size() <= 4 || !token ||
          !id.is_number_integer() || id.get<long long>() != *token) {
        error = "lang_to_id: \"" + name + "\" is not the vocabulary's language token";
        return std::nullopt;
      }
      // Two characters come off each end: "<|en|>" has 6, so substr(2, 2) stores "en". The length
      // test above rules out an empty code.
      rules.languages.emplace(name.substr(2, name.size() - 4), *token);
    }
  }
  auto multilingual = json.find("is_multilingual");
  if (multilingual != json.end() && !multilingual->is_boolean()) {
    error = "is_multilingual is not true or false";
    return std::nullopt;
  }
  // Without is_multilingual, having any language decides it. When the flag is false, the languages
  // read above are dropped again below.
  rules.multilingual =
      multilingual != json.end() ? multilingual->get<bool>() : !rules.languages.empty();
  if (rules.multilingual && rules.languages.empty()) {
    error = "a multilingual model without lang_to_id";
    return std::nullopt;
  }
  if (!rules.multilingual) rules.languages.clear();

  auto suppress = idList(json, "suppress_tokens", shape.vocabulary);
  auto beginSuppress = idList(json, "begin_suppress_tokens", shape.vocabulary);
  if (!suppress || !beginSuppress) {
    error = "suppress_tokens or begin_suppress_tokens missing or not a list of tokens";
    return std::nullopt;
  }
  rules.suppress = *suppress;
  rules.beginSuppress = *beginSuppress;
  // Adds ids that have no token, and the special tokens other than end-of-text, which must stay
  // possible so that decoding can end. With 100 tokens and 104 logits, 100 to 103 are added.
  for (int id = 0; id < shape.vocabulary; ++id) {
    if ((tokenizer.isSpecial(id) && id != rules.endOfText) || id >= tokenizer.size()) {
      rules.suppress.push_back(id);
    }
  }
  // unique() removes only neighbouring repeats, so the sort comes first; the file's list may
  // already hold ids added above.
  std::sort(rules.suppress.begin(), rules.suppress.end());
  rules.suppress.erase(std::unique(rules.suppress.begin(), rules.suppress.end()),
                       rules.suppress.end());

  auto heads = json.find("alignment_heads");
  if (heads == json.end()) {
    // The models' own choice when none is given: every head of the upper half of the layers.
    for (int layer = shape.layers / 2; layer < shape.layers; ++layer) {
      // The division rounds down: 6 layers give 3 to 5, and 5 layers give 2 to 4.
      for (int head = 0; head < shape.heads; ++head) rules.alignmentHeads.emplace_back(layer, head);
    }
  } else {
    if (!heads->is_array() || heads->empty()) {
      error = "alignment_heads is not a list of (layer, head)";
      return std::nullopt;
    }
    for (const nlohmann::json& pair : *heads) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer() || pair[0].get<long long>() < 0 ||
          pair[0].get<long long>() >= shape.layers || pair[1].get<long long>() < 0 ||
          pair[1].get<long long>() >= shape.heads) {
        error = "alignment_heads names a head the decoder lacks: " + pair.dump();
        return std::nullopt;
      }
      rules.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    }
  }

  rules.vocabulary = shape.vocabulary;
  rules.maxLength = shape.positions;
  // max_length can only lower the limit: with 448 positions, 200 gives 200, while 0, 600 or a
  // string is ignored and 448 stays.
  auto maxLength = json.find("max_length");
  if (maxLength != json.end() && maxLength->is_number_integer() &&
      maxLength->get<long long>() > 0 && maxLength->get<long long>() < rules.maxLength) {
    rules.maxLength = maxLength->get<int>();
  }
  // Tested after the lowering, so a max_length of 8 fails too.
  if (rules.maxLength < 16) {
    error = "a decoder of " + std::to_string(rules.maxLength) + " positions";
    return std::nullopt;
  }
  return rules;
}

std::optional<std::set<std::string>> languagesOf(std::string_view generationConfigJson,
                                                 std::string& error) {
  nlohmann::json json = nlohmann::json::parse(generationConfigJson, nullptr, false);
  if (!json.is_object()) {
    error = "generation_config.json: not a JSON object";
    return std::nullopt;
  }
  std::set<std::string> codes;
  auto languages = json.find("lang_to_id");
  // More lenient than parse(): a table that is not an object gives no codes, and a malformed name
  // is skipped, not refused.
  if (languages != json.end() && languages->is_object()) {
    for (const auto& item : languages->items()) {
      const std::string& name = item.key();
      if (name.size() > 4 && name.starts_with("<|") && name.ends_with("|>"))
        codes.insert(name.substr(2, name.size() - 4));
    }
  }
  // As parse() decides it.
  auto multilingual = json.find("is_multilingual");
  if (multilingual != json.end() && multilingual->is_boolean() && !multilingual->get<bool>())
    codes.clear();
  return codes;
}

}  // namespace earshot::whisper
