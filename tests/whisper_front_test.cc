/*
 * Checks the audio front end from the inside out: the power spectrum against a plain sum, the
 * log-mel features against stored reference values, and the settings parser against configurations
 * it must refuse. The feature tests read a model folder from the local cache and skip when it is
 * absent, while the spectrum and parser tests need no model. Loading and parsing report failure
 * through an error string, which the assertions print or search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engines/whisper/fft.h"
#include "engines/whisper/log_mel.h"
#include "tests/speech_audio.h"
#include "tests/whisper_models.h"

namespace earshot::whisper {
namespace {

// Against a direct sum, for the mixed radices a Whisper size meets (200 = 4·2·5·5) and others.
TEST(WhisperPowerSpectrum, MatchesTheDirectTransform) {
  // Halved as in the note above, 14 leaves the prime 7, 90 leaves 45 = 3·3·5, 64 leaves nothing
  // but twos and 2 leaves a single point.
  for (int size : {400, 2, 6, 14, 64, 90}) {
    std::vector<float> frame(size);
    // The phase grows with n², so the pitch sweeps along the frame and spreads energy over many
    // bins.
    for (int n = 0; n < size; ++n) frame[n] = float(std::sin(0.37 * n * n + 1.3) + 0.1 * n / size);
    // Real input of N samples has N/2 + 1 distinct bins: 201 for 400.
    std::vector<float> power(size / 2 + 1);
    PowerSpectrum(size).compute(frame.data(), power.data());
    double peak = 0;
    for (int k = 0; k <= size / 2; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < size; ++n) {
        re += frame[n] * std::cos(2 * std::numbers::pi * k * n / size);
        im -= frame[n] * std::sin(2 * std::numbers::pi * k * n / size);
      }
      peak = std::max(peak, re * re + im * im);
      // The tolerance is absolute near zero and relative for large values: 1e-4 at power 0, 0.01
      // at power 99.
      EXPECT_NEAR(power[k], re * re + im * im, 1e-4 * (1 + re * re + im * im))
          << "size " << size << " bin " << k;
    }
    // Two silent spectra would agree in each bin, so this shows there was energy to compare.
    EXPECT_GT(peak, 0);
  }
}

std::vector<float> fixtureAudio(const std::string& file) {
  std::vector<float> audio;
  for (std::int16_t s : testing::readWav(testing::kSpeechFixtures + file)) {
    // Maps 16-bit samples to [-1, 1): -32768 becomes -1, and 32767 just under 1.
    audio.push_back(s / 32768.0f);
  }
  return audio;
}

// The reference's features of two clips (padded to 30 s) at the start, the middle and the
// end of the audio, from a window of 3000 frames and from one just long enough.
TEST(WhisperLogMel, MatchesTheReferenceFeatures) {
  auto folder = testing::whisperModel("openai--whisper-tiny");
  if (!folder) GTEST_SKIP() << "openai/whisper-tiny is not here";
  std::string error;
  auto front = LogMel::load(*folder, error);
  ASSERT_TRUE(front) << error;
  EXPECT_EQ(front->bins(), 80);
  EXPECT_EQ(front->maxFrames(), 3000);
  nlohmann::json fixture = testing::whisperFixture("mel.json");
  const double tolerance = fixture["tolerance"];
  for (const nlohmann::json& clip : fixture["clips"]) {
    std::vector<float> audio = fixtureAudio(clip["file"]);
    // A WAV that does not belong to the fixture stops here rather than as thousands of feature
    // mismatches.
    ASSERT_EQ(audio.size(), clip["samples"].get<std::size_t>());
    // At 160 samples a frame, this rounds down to an even count and adds two: 16000 samples give
    // 102, then 104; 16160 give 103, 102, then 104.
    int fitting = int(audio.size() / 160 + 2) / 2 * 2 + 2;
    for (int frames : {3000, fitting}) {
      std::vector<float> features;
      ASSERT_TRUE(front->compute(audio, frames, features));
      ASSERT_EQ(features.size(), std::size_t(80 * frames));
      for (const auto& [frame, values] : clip["frames"].items()) {
        int t = std::stoi(frame);
        // A frame past the window would index into the next bin's row.
        ASSERT_LT(t, frames);
        for (int m = 0; m < 80; ++m) {
          // Each bin is a row of `frames` values, so the stride follows the window: bin 1, frame 5
          // is at 3005 of a 3000-frame window.
          ASSERT_NEAR(features[std::size_t(m) * frames + t], values[m].get<double>(), tolerance)
              << clip["file"] << " frame " << t << " bin " << m << " of " << frames;
        }
      }
    }
  }
}

TEST(WhisperLogMel, SilenceAndWindowBounds) {
  auto folder = testing::whisperModel("openai--whisper-tiny");
  if (!folder) GTEST_SKIP() << "openai/whisper-tiny is not here";
  std::string error;
  auto front = LogMel::load(*folder, error);
  ASSERT_TRUE(front) << error;
  // The 8000 samples below cover about 50 of the 100 frames, so both audio and padding are
  // checked.
  std::vector<float> features;
  // Digital silence: every value is the floor, log10(1e-10) = −10, as (−10 + 4) / 4.
  ASSERT_TRUE(front->compute(std::vector<float>(8000, 0.0f), 100, features));
  for (float value : features) ASSERT_FLOAT_EQ(value, -1.5f);
  // Empty audio is valid; the limits are on the window, where 0 and 3001, one past maxFrames(),
  // are refused.
  ASSERT_TRUE(front->compute({}, 2, features));
  EXPECT_FALSE(front->compute({}, 0, features));
  EXPECT_FALSE(front->compute({}, 3001, features));
}

TEST(WhisperLogMel, RejectsSettingsThatAreNotAWhisperFrontEnd) {
  // Two rows for feature_size 2, each of three weights, as n_fft 4 has 4/2 + 1 = 3 bins.
  std::string filters = "[";
  for (int m = 0; m < 2; ++m) filters += std::string(m ? "," : "") + "[0,1,0.5]";
  filters += "]";
  auto config = [&](const std::string& rate, const std::string& fft, const std::string& mel) {
    return R"({"sampling_rate":)" + rate + R"(,"n_fft":)" + fft +
           R"(,"hop_length":2,"feature_size":2,"n_samples":80,"mel_filters":)" + mel + "}";
  };
  std::string error;
  // The unspoilt settings must parse, or the rejections below could have some other cause.
  EXPECT_TRUE(LogMel::parse(config("16000", "4", filters), error)) << error;
  struct Case {
    std::string json, words;
  } cases[] = {
      {config("8000", "4", filters), "8000 Hz"},
      {config("16000", "5", filters), "do not fit"},
      {config("16000", "4", "[[0,1,0.5]]"), "list of 2"},
      {config("16000", "4", "[[0,1],[0,1]]"), "3 weights"},
      {config("16000", "4", "[[0,-1,0],[0,1,0]]"), "non-negative"},
      {config("16000", "4", "[[0,1,\"x\"],[0,1,0]]"), "non-negative"},
      {R"({"sampling_rate":16000})", "missing"},
      {"[1,2]", "not a JSON object"},
      {"{", "not a JSON object"},
  };
  for (const Case& c : cases) {
    // Cleared so that the previous case's message cannot satisfy the search.
    error.clear();
    EXPECT_FALSE(LogMel::parse(c.json, error)) << c.json;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.json << ": " << error;
  }
}

}  // namespace
}  // namespace earshot::whisper
