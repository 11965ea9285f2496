// What a Whisper model on the hub is made of, and which model earshot uses unless told
// otherwise. Constants, for the command line and the engine alike.
#pragma once

#include <string>
#include <vector>

#include "engines/hub/cache.h"

namespace earshot::hub {

// The model `earshot --download` fetches without a name, and the one a run prefers.
inline constexpr const char* kDefaultWhisperModel = "openai/whisper-base.en";

// The files of a Whisper repository (openai/whisper-tiny and openai/whisper-base.en hold them
// all): the weights, configurations and tokenizer that the engine reads are required; the
// tokenizer's other forms and the text normalizer are fetched when the hub has them.
const std::vector<ModelFile>& whisperModelFiles();

}  // namespace earshot::hub
