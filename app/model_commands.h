// --download and --list-models: the model hub's cache from the command line. Each is called
// once, on the main thread, and returns the exit status.
#pragma once

#include <string>

namespace earshot {

// Fetches `model` (ORG/NAME; empty for the default Whisper model) into the hub's cache with
// progress on standard error: 0 once it is there, 1 with a line on standard error otherwise.
int downloadModelCommand(const std::string& model);

// One "model" line on standard output per Whisper model in the cache, marking the default:
// {"type":"model","name":"openai/whisper-tiny","path":"...","default":false}. Always 0.
int listModelsCommand();

}  // namespace earshot
