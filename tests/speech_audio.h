// Audio for the speech tests and the speech benchmark: the fixture WAV files and their
// reference words, and the same speech in the capture formats a microphone delivers, cut
// into tap-sized buffers. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace earshot::testing {

inline const std::string kSpeechFixtures = EARSHOT_SOURCE_DIR "/tests/fixtures/speech/";

// The samples of a 16 kHz mono 16-bit WAV file; empty when the file is missing or another
// format.
inline std::vector<std::int16_t> readWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  auto word = [&](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, size);
    return value;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return {};
  bool format = false;
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    std::uint32_t size = word(pos + 4, 4);
    if (bytes.compare(pos, 4, "fmt ") == 0 && size >= 16) {
      format = word(pos + 8, 2) == 1 && word(pos + 10, 2) == 1 && word(pos + 12, 4) == 16000 &&
               word(pos + 22, 2) == 16;
    } else if (bytes.compare(pos, 4, "data") == 0 && format) {
      std::vector<std::int16_t> samples(std::min<std::size_t>(size, bytes.size() - pos - 8) / 2);
      std::memcpy(samples.data(), bytes.data() + pos + 8, samples.size() * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

inline std::vector<std::int16_t> fixtureSamples(const std::string& file) {
  return readWav(kSpeechFixtures + file);
}

// Lower-case words of a text, punctuation dropped.
inline std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Substitutions, deletions and insertions that turn the words `a` into `b`.
inline std::size_t editDistance(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct SpeechFixture {
  std::string file;
  std::string voice;
  std::vector<std::string> words;
};

inline std::vector<SpeechFixture> speechFixtures() {
  std::vector<SpeechFixture> fixtures;
  std::ifstream references(kSpeechFixtures + "references.tsv");
  std::string line;
  std::getline(references, line);  // the header
  while (std::getline(references, line)) {
    std::istringstream fields(line);
    SpeechFixture fixture;
    std::string words;
    std::getline(fields, fixture.file, '\t');
    std::getline(fields, fixture.voice, '\t');
    std::getline(fields, words);
    fixture.words = wordsOf(words);
    fixtures.push_back(std::move(fixture));
  }
  return fixtures;
}

// 16 kHz to 48 kHz by windowed-sinc interpolation, full scale 1.0.
inline std::vector<float> upsample16to48(const std::vector<std::int16_t>& samples) {
  constexpr int kFactor = 3;
  constexpr int kHalfWidth = 16;  // input samples on each side
  std::vector<float> taps[kFactor];
  for (int phase = 0; phase < kFactor; ++phase) {
    for (int k = -kHalfWidth + 1; k <= kHalfWidth; ++k) {
      double x = k - static_cast<double>(phase) / kFactor;
      double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalfWidth);
      taps[phase].push_back(static_cast<float>(sinc * window));
    }
  }
  std::vector<float> out(samples.size() * kFactor);
  auto at = [&](long i) {
    return i < 0 || i >= static_cast<long>(samples.size()) ? 0.0f : samples[i] / 32768.0f;
  };
  for (std::size_t n = 0; n < samples.size(); ++n) {
    for (int phase = 0; phase < kFactor; ++phase) {
      float sum = 0;
      for (int k = -kHalfWidth + 1, t = 0; k <= kHalfWidth; ++k, ++t) {
        sum += at(static_cast<long>(n) + k) * taps[phase][t];
      }
      out[n * kFactor + phase] = sum;
    }
  }
  return out;
}

// Tap-sized buffers (1024 frames) of the samples as 16 kHz mono 16-bit.
inline std::vector<std::shared_ptr<const AudioBuffer>> monoBuffers(
    const std::vector<std::int16_t>& samples) {
  std::vector<std::shared_ptr<const AudioBuffer>> buffers;
  constexpr std::size_t kFrames = 1024;
  for (std::size_t frame = 0; frame < samples.size(); frame += kFrames) {
    std::size_t count = std::min(kFrames, samples.size() - frame);
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = {1, 16000, SampleType::int16};
    buffer->data.resize(count * sizeof(std::int16_t));
    std::memcpy(buffer->data.data(), samples.data() + frame, buffer->data.size());
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

// Tap-sized buffers of the samples as a microphone often delivers them: 48 kHz stereo
// float, the right channel at half the level of the left.
inline std::vector<std::shared_ptr<const AudioBuffer>> stereoFloatBuffers(
    const std::vector<std::int16_t>& samples) {
  std::vector<float> mono = upsample16to48(samples);
  std::vector<std::shared_ptr<const AudioBuffer>> buffers;
  constexpr std::size_t kFrames = 1024;
  for (std::size_t frame = 0; frame < mono.size(); frame += kFrames) {
    std::size_t count = std::min(kFrames, mono.size() - frame);
    std::vector<float> stereo;
    for (std::size_t i = frame; i < frame + count; ++i) {
      stereo.push_back(mono[i]);
      stereo.push_back(mono[i] * 0.5f);
    }
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = {2, 48000, SampleType::float32};
    buffer->data.resize(stereo.size() * sizeof(float));
    std::memcpy(buffer->data.data(), stereo.data(), buffer->data.size());
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

}  // namespace earshot::testing
