/*
 * Holds the fixed list of a model's files, each with a flag for whether it is required.
 */
#include "engines/hub/whisper_files.h"

namespace earshot::hub {

const std::vector<ModelFile>& whisperModelFiles() {
  // Built on the first call and kept until exit, so callers may hold the reference.
  static const std::vector<ModelFile> files = {
      {"config.json", true},
      {"generation_config.json", true},
      {"preprocessor_config.json", true},
      {"vocab.json", true},
      {"merges.txt", true},
      {"added_tokens.json", true},
      {"model.safetensors", true},
      {"normalizer.json", false},
      {"tokenizer.json", false},
      {"tokenizer_config.json", false},
      {"special_tokens_map.json", false},
  };
  return files;
}

}  // namespace earshot::hub
