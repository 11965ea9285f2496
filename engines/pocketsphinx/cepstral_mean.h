// The cepstral mean that the decoder subtracts from each frame, kept the way live speech needs
// it: updated after every block the decoder is given, over a window of a few seconds, from a
// light prior at the start of a run, so that it follows the voice and the room within a
// fraction of a second; it carries over from one utterance of a run to the next, as the voice
// and the room do. Digital silence never moves it. Arithmetic on the engine's own state,
// through a view; the decoder's thread only.
#pragma once

#include <array>
#include <cstdint>

namespace earshot::pocketsphinx {

// The engine's running mean: the mean in use, the sum of the frames it stands for and their
// count.
struct MeanState {
  float* mean;
  float* sum;
  std::int32_t* frames;
  int size;
};

class CepstralMean {
 public:
  // The mean covers at most this many frames; older ones weigh less and less.
  static constexpr int kWindowFrames = 300;
  // At the start of a run, typical speech counts as this many frames.
  static constexpr int kPriorFrames = 30;
  static constexpr int kSize = 13;
  // The mean of speech at ordinary levels, as this model's front end computes it: the
  // average utterance mean of the real and the synthetic tuning sets, weighted alike.
  static constexpr float kTypicalSpeech[kSize] = {52.56f, 2.10f,  2.15f,  16.62f, -4.25f,
                                                  1.35f,  -0.62f, -4.87f, -2.91f, -2.35f,
                                                  3.26f,  0.33f,  0.60f};

  // Frames whose first coefficient is below this are digital silence or dither (about -80 dBFS),
  // which no room gives: the voice detector takes the start of a file's silence, or of a muted
  // input, for speech, and its frames would drag the mean far from any voice.
  static constexpr float kSilentFrame = 8;

  // What the mean stands for before a block: the sums and the frame count.
  struct Sums {
    std::array<float, kSize> sum;
    std::int32_t frames;
  };

  // The first utterance of a run starts from typical speech.
  static void start(MeanState state);
  static Sums sums(MeanState state);
  // After each block, given the sums before it: the frames it added are taken back when they
  // are silent; then the mean of the frames seen, the window slid on.
  static void update(MeanState state, const Sums& before);
};

}  // namespace earshot::pocketsphinx
