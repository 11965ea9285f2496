// Times the Whisper network on one thread: loading, the encoder over 5, 10 and 30 s windows (the
// fastest of several runs) and one decoder step (the median of 60); prints the resident memory
// with the weights loaded and after each window.
//
//   network_bench MODEL_FOLDER
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engines/whisper/generation_rules.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/whisper_model.h"

namespace {

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string status(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return line;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: network_bench MODEL_FOLDER\n");
    return 2;
  }
  std::string error;
  double start = seconds();
  auto model = earshot::whisper::WhisperModel::load(argv[1], &error);
  if (!model) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("load %.2f s, weights %.1f MB, %s, %s\n", seconds() - start,
              model->weightBytes() / 1e6, status("VmRSS").c_str(), status("VmHWM").c_str());
  std::optional<earshot::whisper::Tokenizer> tokenizer =
      earshot::whisper::Tokenizer::load(argv[1], error);
  std::optional<earshot::whisper::GenerationRules> rules;
  if (tokenizer) {
    const earshot::whisper::WhisperConfig& c = model->config();
    rules = earshot::whisper::GenerationRules::load(
        argv[1], *tokenizer, {c.vocabulary, c.decoderLayers, c.decoderHeads, c.textPositions},
        error);
  }
  if (!rules) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int bins = model->config().melBins;
  for (int frames : {500, 1000, 3000}) {
    std::vector<float> mel(static_cast<size_t>(bins) * frames);
    for (size_t i = 0; i < mel.size(); ++i)
      mel[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    model->encode(mel.data(), frames);  // primitives made once per shape
    // The fastest of several runs: the machine may be busy with other work.
    const int repeats = frames < 3000 ? 20 : 5;
    std::shared_ptr<const earshot::whisper::EncodedWindow> window;
    double encodeTime = 1e9;
    for (int i = 0; i < repeats; ++i) {
      start = seconds();
      window = model->encode(mel.data(), frames);
      encodeTime = std::min(encodeTime, seconds() - start);
    }

    // Steps of a second decoder, whose attention shapes the first one made.
    std::vector<float> logits;
    std::vector<double> steps;
    for (int pass = 0; pass < 2; ++pass) {
      auto decoder = model->startDecoding(window, rules->alignmentHeads);
      decoder->feed(std::vector<int>{50258, 50259, 50359, 50363}, logits);
      steps.clear();
      for (int i = 0; i < 60; ++i) {
        int token = 440 + i;
        start = seconds();
        decoder->feed({&token, 1}, logits);
        steps.push_back(seconds() - start);
      }
    }
    std::sort(steps.begin(), steps.end());
    const double stepTime = steps[steps.size() / 2];
    std::printf("%5.1f s window: encoder %.1f ms, decoder step %.2f ms, %s\n", frames / 100.0,
                encodeTime * 1e3, stepTime * 1e3, status("VmRSS").c_str());
  }
  std::printf("%s, %s\n", status("VmHWM").c_str(), status("Threads").c_str());
  return 0;
}
