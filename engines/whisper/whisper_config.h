// The dimensions of a Whisper model as its config.json gives them. A value type, read once at
// load.
#pragma once

#include <string>

namespace earshot::whisper {

struct WhisperConfig {
  int width = 0;  // d_model
  int encoderLayers = 0;
  int encoderHeads = 0;
  int encoderFeedForward = 0;
  int decoderLayers = 0;
  int decoderHeads = 0;
  int decoderFeedForward = 0;
  int vocabulary = 0;
  int melBins = 0;
  int audioPositions = 0;  // max_source_positions: encoder frames of a 30 s window
  int textPositions = 0;   // max_target_positions

  // Reads FOLDER/config.json. False with `error` set when the file is unreadable, is not a
  // Whisper model's or has bad dimensions.
  static bool read(const std::string& folder, WhisperConfig* config, std::string* error);
};

}  // namespace earshot::whisper
