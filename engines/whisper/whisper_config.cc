/*
 * Checks a model's config.json against a table of fields and copies the numbers into a
 * WhisperConfig, stopping at the first thing wrong and naming it in `error`.
 */
#include "engines/whisper/whisper_config.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "engines/whisper/json_file.h"

namespace earshot::whisper {

bool WhisperConfig::read(const std::string& folder, WhisperConfig* config, std::string* error) {
  const std::string path = folder + "/config.json";
  std::optional<nlohmann::json> file = readJsonFile(path, 16 << 20, *error);
  if (!file) return false;
  if (!file->is_object()) {
    *error = path + ": not a JSON object";
    return false;
  }
  const nlohmann::json& json = *file;
  auto type = json.find("model_type");
  if (type == json.end() || *type != "whisper") {
    *error = path + ": unknown architecture " +
             (type == json.end() ? std::string("(no model_type)") : type->dump());
    return false;
  }
  // One row of the table below: the JSON name, where its number goes and the highest value
  // accepted.
  struct Field {
    const char* name;
    int* value;
    int limit;
  };
  // Filled apart from the caller's `config`, which stays untouched on failure.
  WhisperConfig c;
  const Field fields[] = {
      {"d_model", &c.width, 1 << 14},
      {"encoder_layers", &c.encoderLayers, 256},
      {"encoder_attention_heads", &c.encoderHeads, 256},
      {"encoder_ffn_dim", &c.encoderFeedForward, 1 << 16},
      {"decoder_layers", &c.decoderLayers, 256},
      {"decoder_attention_heads", &c.decoderHeads, 256},
      {"decoder_ffn_dim", &c.decoderFeedForward, 1 << 16},
      {"vocab_size", &c.vocabulary, 1 << 20},
      {"num_mel_bins", &c.melBins, 1024},
      {"max_source_positions", &c.audioPositions, 1 << 16},
      {"max_target_positions", &c.textPositions, 1 << 16},
  };
  for (const Field& field : fields) {
    auto value = json.find(field.name);
    // Compared as JSON numbers before the conversion to int, so a value too large for an int is
    // refused, not cut short.
    if (value == json.end() || !value->is_number_integer() || *value < 1 || *value > field.limit) {
      *error = path + ": " + field.name + " is missing or out of range";
      return false;
    }
    *field.value = value->get<int>();
  }
  // Each head takes an equal share of the width: 512 over 8 heads gives 64. The loop has refused
  // head counts below 1, so neither division is by zero.
  if (c.width % c.encoderHeads || c.width % c.decoderHeads) {
    *error = path + ": d_model is not a multiple of the attention heads";
    return false;
  }
  *config = std::move(c);
  return true;
}

}  // namespace earshot::whisper
