// The cepstral mean's arithmetic and the noise rule, on numbers that show each behaviour, and
// the voicing test on sounds made to show it and on recorded speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engines/pocketsphinx/cepstral_mean.h"
#include "engines/pocketsphinx/noise_rule.h"
#include "speech/voicing.h"
#include "tests/speech_audio.h"

namespace earshot::speech {
namespace {

using pocketsphinx::CepstralMean;
using pocketsphinx::HeardWord;
using pocketsphinx::MeanState;
using pocketsphinx::NoiseRule;

struct Mean {
  float mean[2] = {0, 0};
  float sum[2] = {0, 0};
  std::int32_t frames = 0;
  MeanState state() { return {mean, sum, &frames, 2}; }
};

TEST(CepstralMeanTest, FollowsNewFramesAtOnceButKeepsAWindow) {
  Mean m;
  CepstralMean::start(m.state());
  EXPECT_FLOAT_EQ(m.mean[0], CepstralMean::kTypicalSpeech[0]);
  EXPECT_EQ(m.frames, CepstralMean::kPriorFrames);

  // As many frames at half of it as the prior weighs: the mean moves halfway there after one
  // update.
  CepstralMean::Sums before = CepstralMean::sums(m.state());
  m.frames += CepstralMean::kPriorFrames;
  m.sum[0] += CepstralMean::kTypicalSpeech[0] / 2 * CepstralMean::kPriorFrames;
  CepstralMean::update(m.state(), before);
  EXPECT_FLOAT_EQ(m.mean[0], CepstralMean::kTypicalSpeech[0] * 0.75f);

  // Beyond the window the sum is scaled down, the mean kept.
  before = CepstralMean::sums(m.state());
  m.sum[0] = 30.0f * 1000;
  m.frames = 1000;
  CepstralMean::update(m.state(), before);
  EXPECT_FLOAT_EQ(m.mean[0], 30.0f);
  EXPECT_EQ(m.frames, CepstralMean::kWindowFrames);
  EXPECT_FLOAT_EQ(m.sum[0], 30.0f * CepstralMean::kWindowFrames);
}

TEST(CepstralMeanTest, NoFramesLeaveTheMeanAlone) {
  Mean m;
  m.mean[0] = 5;
  CepstralMean::update(m.state(), CepstralMean::sums(m.state()));
  EXPECT_FLOAT_EQ(m.mean[0], 5);
}

// Frames of digital silence are taken back, whatever their other coefficients; the quietest
// sound a room gives is kept.
TEST(CepstralMeanTest, SilentFramesAreTakenBack) {
  struct Case {
    float firstCoefficient;  // of each of the block's frames
    bool kept;
  };
  const Case cases[] = {
      {0.5f, false},                               // digital zeros
      {CepstralMean::kSilentFrame - 0.1f, false},  // dither
      {CepstralMean::kSilentFrame + 0.1f, true},
      {24.0f, true},  // white noise at -60 dBFS
      {52.0f, true},  // speech
  };
  for (const Case& c : cases) {
    Mean m;
    CepstralMean::start(m.state());
    CepstralMean::Sums before = CepstralMean::sums(m.state());
    m.frames += 20;
    m.sum[0] += 20 * c.firstCoefficient;
    m.sum[1] += 20 * 7.0f;
    CepstralMean::update(m.state(), before);
    EXPECT_EQ(m.frames, CepstralMean::kPriorFrames + (c.kept ? 20 : 0)) << c.firstCoefficient;
    EXPECT_EQ(m.mean[1] != CepstralMean::kTypicalSpeech[1], c.kept) << c.firstCoefficient;
  }
}

TEST(NoiseRuleTest, OnlyWordsStretchedBeyondSpeechAreNoise) {
  const int longest = NoiseRule::kMaxFramesPerPhone;
  struct Case {
    std::vector<HeardWord> words;
    bool noise;
  };
  const Case cases[] = {
      {{}, true},
      {{{2 * longest + 1, 2}}, true},            // "if" over most of a second
      {{{2 * longest, 2}}, false},               // as long as speech goes
      {{{2 * longest + 1, 2}, {12, 3}}, false},  // one spoken word is enough
      {{{40, 0}}, true},                         // no pronunciation: not a word
  };
  for (const Case& c : cases) EXPECT_EQ(NoiseRule::isNoise(c.words), c.noise) << c.words.size();
}

using Samples = std::vector<std::int16_t>;
constexpr double kRate = kSampleRate;

// One second of a sound, sample by sample: `at(n)` in full-scale units.
Samples sound(const std::function<double(int)>& at, double seconds = 1) {
  Samples samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t n = 0; n < samples.size(); ++n)
    samples[n] = static_cast<std::int16_t>(std::lround(32767 * at(static_cast<int>(n))));
  return samples;
}

double tone(int n, double hz) {
  return std::sin(2 * std::numbers::pi * hz * n / kRate);
}

// A voice-like tone: 150 Hz and its first five overtones, each weaker.
Samples harmonicTone(double level) {
  return sound([level](int n) {
    double sum = 0;
    for (int k = 1; k <= 6; ++k) sum += tone(n, 150.0 * k) / k;
    return level * sum / 2.5;
  });
}

Samples whiteNoise() {
  std::mt19937 random(1);
  std::uniform_real_distribution<double> uniform(-0.3, 0.3);
  return sound([&](int) { return uniform(random); });
}

// White noise through Paul Kellet's economy filter: about -3 dB an octave.
Samples pinkNoise() {
  std::mt19937 random(2);
  std::uniform_real_distribution<double> uniform(-1, 1);
  double b0 = 0, b1 = 0, b2 = 0;
  return sound([&](int) {
    double white = uniform(random);
    b0 = 0.99765 * b0 + white * 0.0990460;
    b1 = 0.96300 * b1 + white * 0.2965164;
    b2 = 0.57000 * b2 + white * 1.0526913;
    return 0.1 * (b0 + b1 + b2 + white * 0.1848);
  });
}

// Breath: white noise through a broad resonance at 1 kHz, swelling and fading over 0.8 s.
Samples breathNoise() {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(-1, 1);
  const double radius = 0.9, angle = 2 * std::numbers::pi * 1000 / kRate;
  double y1 = 0, y2 = 0;
  return sound(
      [&](int n) {
        double y = uniform(random) + 2 * radius * std::cos(angle) * y1 - radius * radius * y2;
        y2 = y1;
        y1 = y;
        return 0.05 * y * std::sin(std::numbers::pi * n / (0.8 * kRate));
      },
      0.8);
}

// Keyboard-like clicks: a 10 ms decaying burst every 0.2 s.
Samples clicks() {
  std::mt19937 random(4);
  std::uniform_real_distribution<double> uniform(-1, 1);
  return sound([&](int n) {
    int into = n % static_cast<int>(0.2 * kRate);
    return into < 160 ? 0.5 * uniform(random) * std::pow(1 - into / 160.0, 2) : 0;
  });
}

// A 16 kHz mono 16-bit raw recording of Debian's pocketsphinx-testdata.
Samples testdata(const std::string& name) {
  std::ifstream file("/usr/share/pocketsphinx/test/data/" + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  Samples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Fed in pieces that do not line up with the test's blocks, as audio arrives.
Voicing heardInPieces(const Samples& samples) {
  Voicing voicing;
  voicing.reset();
  for (std::size_t at = 0; at < samples.size(); at += 100)
    voicing.hear(samples.data() + at, std::min<std::size_t>(100, samples.size() - at));
  return voicing;
}

bool voiceIn(const Samples& samples) {
  return heardInPieces(samples).heard();
}

// A synthetic and a recorded voice, beside the made-up sounds.
class VoicingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(speech_.empty());
    ASSERT_FALSE(recorded_.empty()) << "install pocketsphinx-testdata (make deps)";
  }

  const Samples speech_ = testing::fixtureSamples("hello.wav");
  const Samples recorded_ = testdata("goforward.raw");
};

TEST_F(VoicingTest, HearsAVoiceInSpeechAndNoneInNoise) {
  struct Case {
    const char* sound;
    Samples samples;
    bool voice;
  };
  const Case cases[] = {
      {"150 Hz with overtones", harmonicTone(0.3), true},
      {"a synthetic voice", speech_, true},
      {"a recorded voice", recorded_, true},
      {"white noise", whiteNoise(), false},
      {"pink noise", pinkNoise(), false},
      {"breath", breathNoise(), false},
      // Below the lowest pitch of a voice.
      {"50 Hz hum", sound([](int n) { return 0.3 * tone(n, 50); }), false},
      {"clicks", clicks(), false},
      {"digital silence", Samples(16000, 0), false},
      // A voice-like tone too faint to be anything but a quiet room's hum.
      {"150 Hz at -70 dBFS", harmonicTone(0.0003), false},
  };
  for (const Case& c : cases) EXPECT_EQ(voiceIn(c.samples), c.voice) << c.sound;
}

TEST_F(VoicingTest, AVoiceTakesThreeBlocksInARowAndHoldsUntilReset) {
  Samples tone = harmonicTone(0.3);
  // Two blocks of the tone, then silence: not yet a voice.
  Samples brief(tone.begin(), tone.begin() + 2 * kBlockSamples);
  brief.resize(16000, 0);
  EXPECT_FALSE(voiceIn(brief));

  Voicing voicing;
  voicing.reset();
  voicing.hear(tone.data(), 4 * kBlockSamples);
  EXPECT_TRUE(voicing.heard());
  Samples noise = whiteNoise();
  voicing.hear(noise.data(), noise.size());
  EXPECT_TRUE(voicing.heard());
  voicing.reset();
  voicing.hear(noise.data(), noise.size());
  EXPECT_FALSE(voicing.heard());
}

// Notes of a scale, each `noteSeconds` long: a voice-like tone whose pitch jumps, then holds.
Samples melody(double noteSeconds) {
  const double pitches[] = {131, 147, 165, 175, 196, 220, 247};
  auto noteSamples = static_cast<int>(noteSeconds * kRate);
  return sound(
      [&](int n) {
        double hz = pitches[(n / noteSamples) % 7];
        double sum = 0;
        for (int k = 1; k <= 4; ++k) sum += tone(n, hz * k) / k;
        return 0.3 * sum / 2.1;
      },
      3);
}

Samples first(const Samples& samples, double seconds) {
  return Samples(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(seconds * kRate));
}

TEST_F(VoicingTest, APitchThatHoldsStillIsNoVoice) {
  struct Case {
    const char* sound;
    Samples samples;
    bool steady;
  };
  const Case cases[] = {
      {"a synthetic voice", speech_, false},
      {"a recorded voice", recorded_, false},
      {"150 Hz with overtones", harmonicTone(0.3), true},
      {"a melody, 0.3 s a note", melody(0.3), true},
      // 0.4 s of a tone: too short to tell a held vowel from an instrument.
      {"a brief tone", first(harmonicTone(0.3), 0.4), false},
      {"white noise", whiteNoise(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(heardInPieces(c.samples).steadyPitch(), c.steady) << c.sound;
  Voicing voicing;
  Samples tone = harmonicTone(0.3);
  voicing.hear(tone.data(), tone.size());
  voicing.reset();
  EXPECT_FALSE(voicing.steadyPitch());
}

}  // namespace
}  // namespace earshot::speech
