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

// Random noise: white, or pink (equal energy in every octave, as a fan's or the street's: white
// noise through three one-pole filters whose sum falls by 3 dB an octave), both of RMS about 1.
class Noise {
 public:
  explicit Noise(unsigned seed) : random_(seed) {}
  float white() { return white_(random_); }
  float pink() {
    float white = white_(random_);
    slow_ = 0.99765f * slow_ + 0.0990460f * white;
    middle_ = 0.96300f * middle_ + 0.2965164f * white;
    fast_ = 0.57000f * fast_ + 1.0526913f * white;
    return (slow_ + middle_ + fast_ + 0.1848f * white) / 3.7f;
  }

 private:
  std::mt19937 random_;
  std::normal_distribution<float> white_{0, 1};
  float slow_ = 0, middle_ = 0, fast_ = 0;
};

double rmsOf(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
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

// Pink noise 10 dB below the sentence (RMS over the whole file, as the bench mixes it) hardly
// raises the frame's level where the sentence speaks; its bands stand out.
TEST(SpeechDetector, FindsASentenceInSteadyNoise) {
  for (const char* file : {"hello.wav", "report.wav", "meeting.wav"}) {
    std::vector<std::int16_t> sentence = testing::fixtureSamples(file);
    ASSERT_FALSE(sentence.empty()) << file;
    const double noiseRms = rmsOf(sentence) / std::sqrt(10.0);
    auto loud = [](std::int16_t s) { return std::abs(s) > 300; };
    const double first = static_cast<double>(std::find_if(sentence.begin(), sentence.end(), loud) -
                                             sentence.begin());
    const double last = static_cast<double>(sentence.rend() -
                                            std::find_if(sentence.rbegin(), sentence.rend(), loud));
    const double lead = 2;  // seconds of noise alone before the sentence, and after it
    Noise noise(3);
    std::vector<std::int16_t> audio;
    for (std::size_t i = 0; i < samplesOf(lead); ++i)
      audio.push_back(static_cast<std::int16_t>(noiseRms * noise.pink()));
    for (std::int16_t s : sentence)
      audio.push_back(
          static_cast<std::int16_t>(std::clamp(s + noiseRms * noise.pink(), -32768.0, 32767.0)));
    for (std::size_t i = 0; i < samplesOf(lead); ++i)
      audio.push_back(static_cast<std::int16_t>(noiseRms * noise.pink()));

    std::vector<Stretch> found = stretchesOf(audio);
    ASSERT_EQ(found.size(), 1u) << file;
    EXPECT_NEAR(found[0].first, lead + first / kSampleRate, 0.15) << file;
    EXPECT_NEAR(found[0].second, lead + last / kSampleRate, 0.3) << file;
  }
}

TEST(SpeechDetector, SteadySoundSinksIntoTheFloor) {
  struct Case {
    const char* name;
    float (*sample)(std::size_t i, Noise& noise);
  };
  const Case cases[] = {
      {"silence", [](std::size_t, Noise&) { return 0.0f; }},
      {"tone",
       [](std::size_t i, Noise&) {
         return 8000.0f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 16000);
       }},
      {"hiss", [](std::size_t, Noise& noise) { return 3000 * noise.white(); }},
      {"pink noise", [](std::size_t, Noise& noise) { return 3000 * noise.pink(); }},
      // A fan speeding up: the same noise 6 dB louder at the end, every band alike.
      {"growing pink noise",
       [](std::size_t i, Noise& noise) {
         return 1500 * std::pow(2.0f, i / (8.0f * kSampleRate)) * noise.pink();
       }},
  };
  for (const Case& c : cases) {
    std::mt19937 random(2);
    Noise noise(2);
    std::vector<std::int16_t> audio;
    addRoom(audio, 1, random);
    for (std::size_t i = 0; i < samplesOf(8); ++i)
      audio.push_back(static_cast<std::int16_t>(c.sample(i, noise)));
    std::vector<Stretch> found = stretchesOf(audio);
    // Its onset may count as sound for as long as the floor takes to reach it, no longer.
    ASSERT_LE(found.size(), 1u) << c.name;
    if (!found.empty()) {
      EXPECT_GE(found[0].second, 0) << c.name << " never ended";
      EXPECT_LE(found[0].second, 1 + SpeechDetector::kFloorFrames / 100.0 + 0.1) << c.name;
    }
  }
}

// An utterance cut in speech ends with silence added after its audio; the next one hears the
// audio before the cut again. Heard as speech going on, a pause in it shorter than the end's
// half second does not end it, however much added silence came before.
TEST(SpeechDetector, SpeechGoingOnAfterACutEndsOnlyAtItsOwnPause) {
  std::vector<std::int16_t> sentence = testing::fixtureSamples("report.wav");
  ASSERT_FALSE(sentence.empty());
  auto loud = [](std::int16_t s) { return std::abs(s) > 300; };
  sentence.erase(sentence.begin(), std::find_if(sentence.begin(), sentence.end(), loud));
  std::mt19937 random(4);
  for (bool goesOn : {true, false}) {
    SpeechDetector detector;
    std::vector<std::int16_t> audio;
    addRoom(audio, 0.5, random);
    audio.insert(audio.end(), sentence.begin(), sentence.begin() + samplesOf(1.5));
    audio.insert(audio.end(), samplesOf(0.3), 0);
    detector.hear(audio.data(), audio.size());
    ASSERT_TRUE(detector.inSpeech());
    if (goesOn) detector.speechGoesOn();
    std::vector<std::int16_t> again;
    addRoom(again, 0.35, random);
    again.insert(again.end(), sentence.begin(), sentence.begin() + samplesOf(1.0));
    bool ended = false;
    for (std::size_t at = 0; at < again.size(); at += kBlockSamples) {
      detector.hear(again.data() + at, std::min(kBlockSamples, again.size() - at));
      ended = ended || !detector.inSpeech();
    }
    EXPECT_EQ(ended, !goesOn) << (goesOn ? "going on" : "not going on");
  }
}

}  // namespace
}  // namespace earshot::speech
