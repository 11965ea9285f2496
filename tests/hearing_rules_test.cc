// The cepstral mean's arithmetic and the noise rule, on numbers that show each behaviour.
#include <gtest/gtest.h>

#include <vector>

#include "platform/pocketsphinx/cepstral_mean.h"
#include "platform/pocketsphinx/noise_rule.h"

namespace earshot::speech {
namespace {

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

  // As many frames at 0 as the prior weighs: the mean moves halfway after one update.
  m.frames += CepstralMean::kPriorFrames;
  CepstralMean::update(m.state());
  EXPECT_FLOAT_EQ(m.mean[0], CepstralMean::kTypicalSpeech[0] / 2);

  // Beyond the window the sum is scaled down, the mean kept.
  m.sum[0] = 3.0f * 1000;
  m.frames = 1000;
  CepstralMean::update(m.state());
  EXPECT_FLOAT_EQ(m.mean[0], 3.0f);
  EXPECT_EQ(m.frames, CepstralMean::kWindowFrames);
  EXPECT_FLOAT_EQ(m.sum[0], 3.0f * CepstralMean::kWindowFrames);

  // A new utterance keeps the mean but weighs it as a short prior.
  CepstralMean::beginUtterance(m.state());
  EXPECT_FLOAT_EQ(m.mean[0], 3.0f);
  EXPECT_EQ(m.frames, CepstralMean::kPriorFrames);
}

TEST(CepstralMeanTest, NoFramesLeaveTheMeanAlone) {
  Mean m;
  m.mean[0] = 5;
  CepstralMean::update(m.state());
  EXPECT_FLOAT_EQ(m.mean[0], 5);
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

}  // namespace
}  // namespace earshot::speech
