#include "speech/speech_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "tests/speech_audio.h"

namespace earshot::speech {
namespace {

using Stretch = std::pair<double, double>;  // seconds

constexpr std::size_t samplesOf(double seconds) {
  return static_cast<std::size_t>(seconds * kSampleRate);
}

// Quiet room noise, about -70 dBFS.
void addRoom(std::vector<std::int16_t>& audio, double seconds, std::mt19937& random) {
  std::normal_distribution<float> noise(0, 10);
  for (std::size_t i = 0; i < samplesOf(seconds); ++i)
    audio.push_back(static_cast<std::int16_t>(noise(random)));
}

std::vector<Stretch> stretchesOf(const std::vector<std::int16_t>& audio) {
  SpeechDetector detector;
  std::vector<Stretch> found;
  bool inSpeech = false;
  // Blocks of 20 ms, as the decoding thread hears them.
  for (std::size_t at = 0; at < audio.size(); at += kBlockSamples) {
    detector.hear(audio.data() + at, std::min(kBlockSamples, audio.size() - at));
    if (detector.inSpeech() && !inSpeech) found.push_back({detector.stretchStart() / 16000.0, -1});
    if (!detector.inSpeech() && inSpeech) found.back().second = detector.stretchEnd() / 16000.0;
    inSpeech = detector.inSpeech();
  }
  return found;
}

TEST(SpeechDetector, FindsEachSentenceBetweenPauses) {
  std::mt19937 random(1);
  std::vector<std::int16_t> audio;
  std::vector<Stretch> spoken;
  for (const char* file : {"meeting.wav", "weather.wav"}) {
    addRoom(audio, 1.5, random);
    std::vector<std::int16_t> sentence = testing::fixtureSamples(file);
    ASSERT_FALSE(sentence.empty()) << file;
    // The sentence as spoken: from its first to its last sample above a whisper.
    auto loud = [](std::int16_t s) { return std::abs(s) > 300; };
    std::size_t first = std::find_if(sentence.begin(), sentence.end(), loud) - sentence.begin();
    std::size_t last = sentence.rend() - std::find_if(sentence.rbegin(), sentence.rend(), loud);
    spoken.push_back({(audio.size() + first) / 16000.0, (audio.size() + last) / 16000.0});
    audio.insert(audio.end(), sentence.begin(), sentence.end());
  }
  addRoom(audio, 1.5, random);

  std::vector<Stretch> found = stretchesOf(audio);
  ASSERT_EQ(found.size(), spoken.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_NEAR(found[i].first, spoken[i].first, 0.1) << "sentence " << i;
    EXPECT_NEAR(found[i].second, spoken[i].second, 0.2) << "sentence " << i;
  }
}

TEST(SpeechDetector, SteadySoundSinksIntoTheFloor) {
  struct Case {
    const char* name;
    float (*sample)(std::size_t i, std::mt19937& random);
  };
  const Case cases[] = {
      {"silence", [](std::size_t, std::mt19937&) { return 0.0f; }},
      {"tone",
       [](std::size_t i, std::mt19937&) {
         return 8000.0f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 16000);
       }},
      {"hiss",
       [](std::size_t, std::mt19937& random) {
         return std::normal_distribution<float>(0, 3000)(random);
       }},
  };
  for (const Case& c : cases) {
    std::mt19937 random(2);
    std::vector<std::int16_t> audio;
    addRoom(audio, 1, random);
    for (std::size_t i = 0; i < samplesOf(8); ++i)
      audio.push_back(static_cast<std::int16_t>(c.sample(i, random)));
    std::vector<Stretch> found = stretchesOf(audio);
    // Its onset may count as sound for as long as the floor takes to reach it, no longer.
    ASSERT_LE(found.size(), 1u) << c.name;
    if (!found.empty()) {
      EXPECT_GE(found[0].second, 0) << c.name << " never ended";
      EXPECT_LE(found[0].second, 1 + SpeechDetector::kFloorFrames / 100.0 + 0.1) << c.name;
    }
  }
}

}  // namespace
}  // namespace earshot::speech
