// The power spectrum of real frames of one even length, by a complex transform of half that
// length (mixed radix: 4, 2, 3, 5 and any other factor), planned once. Owned by its user;
// not thread-safe (it keeps its scratch), one per thread.
#pragma once

#include <vector>

namespace earshot::whisper {

class PowerSpectrum {
 public:
  // `size` is even and at least 2.
  explicit PowerSpectrum(int size);

  // Writes |X[k]|² for k = 0 … size/2 of the discrete Fourier transform of the `size` samples
  // at `frame` into `power`.
  void compute(const float* frame, float* power);

 private:
  struct Complex {
    float re, im;
  };
  struct Stage {
    int radix;
    int done;                       // the product of the radices before this one
    int stride;                     // half / (done * radix)
    std::vector<Complex> twiddles;  // [k][r] = exp(-2πi r k / (done * radix)), k < done
  };
  void transform();  // the complex transform of scratch_, result in scratch_

  int size_;
  int half_;
  std::vector<Stage> stages_;
  std::vector<Complex> unpack_;  // exp(-2πi k / size), k ≤ half
  std::vector<Complex> scratch_, other_;
  std::vector<Complex> turned_;  // one butterfly's inputs
};

}  // namespace earshot::whisper
