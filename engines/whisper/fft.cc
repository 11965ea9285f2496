/*
 * Computes the power spectrum of a real frame by packing its samples in pairs into half as many
 * complex values, transforming those and separating the result. The constructor plans the stages
 * and tables once; compute() fills scratch_, runs transform() through the stages in order and
 * unpacks the outcome into size/2 + 1 powers.
 */
#include "engines/whisper/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace earshot::whisper {
namespace {

// The radices of n: fours first, then the primes in rising order.
std::vector<int> factorize(int n) {
  // n must be at least 1, since zero would divide by four without end; a size of 2 or more ensures
  // it. For 200 the result is 4, 2, 5, 5. A composite p never matches, because its factors are
  // already divided out.
  std::vector<int> radices;
  while (n % 4 == 0) radices.push_back(4), n /= 4;
  for (int p = 2; n > 1; ++p) {
    while (n % p == 0) radices.push_back(p), n /= p;
  }
  return radices;
}

}  // namespace

PowerSpectrum::PowerSpectrum(int size) : size_(size), half_(size / 2) {
  const double tau = 2 * std::numbers::pi;
  int done = 1;
  for (int radix : factorize(half_)) {
    // For size 400, half_ is 200 and the stages (radix, done, stride) are (4, 1, 50), (2, 4, 25),
    // (5, 8, 5) and (5, 40, 1). Size 2 has no stages, and transform() then leaves its input as it
    // is.
    Stage stage{radix, done, half_ / (done * radix), {}};
    int length = done * radix;
    for (int k = 0; k < done; ++k) {
      for (int r = 0; r < radix; ++r) {
        double angle = -tau * r * k / length;
        stage.twiddles.push_back({float(std::cos(angle)), float(std::sin(angle))});
      }
    }
    stages_.push_back(std::move(stage));
    done = length;
    if (int(turned_.size()) < radix) turned_.resize(radix);
  }
  for (int k = 0; k <= half_; ++k) {
    double angle = -tau * k / size_;
    unpack_.push_back({float(std::cos(angle)), float(std::sin(angle))});
  }
  scratch_.resize(half_);
  other_.resize(half_);
}

// Stockham's self-sorting transform: after a stage the data holds, for each of `stride`
// residue classes s, the transform of length done·radix of x[s + stride·t] at
// s + stride·k. Each stage reads p inputs a[r] = in[s + stride·(r + radix·k)], turns them by
// the twiddles and writes their transform of length p to out[s + stride·(k + done·q)].
void PowerSpectrum::transform() {
  for (const Stage& stage : stages_) {
    const int p = stage.radix, m = stage.stride, l = stage.done;
    // Taken anew for each stage, because the swap below exchanges the buffers and leaves the
    // latest result in scratch_.
    const Complex* in = scratch_.data();
    Complex* out = other_.data();
    Complex* a = turned_.data();
    for (int k = 0; k < l; ++k) {
      const Complex* w = &stage.twiddles[k * p];
      for (int s = 0; s < m; ++s) {
        for (int r = 0; r < p; ++r) {
          Complex x = in[s + m * (r + p * k)];
          a[r] = {x.re * w[r].re - x.im * w[r].im, x.re * w[r].im + x.im * w[r].re};
        }
        Complex* y = out + s + m * k;
        const int step = m * l;
        if (p == 4) {
          Complex t0{a[0].re + a[2].re, a[0].im + a[2].im};
          Complex t1{a[0].re - a[2].re, a[0].im - a[2].im};
          Complex t2{a[1].re + a[3].re, a[1].im + a[3].im};
          Complex t3{a[1].re - a[3].re, a[1].im - a[3].im};
          y[0] = {t0.re + t2.re, t0.im + t2.im};
          // Multiplying by −i turns (re, im) into (im, −re), so outputs 1 and 3 are t1 ∓ i·t3
          // without a multiplication.
          y[step] = {t1.re + t3.im, t1.im - t3.re};
          y[2 * step] = {t0.re - t2.re, t0.im - t2.im};
          y[3 * step] = {t1.re - t3.im, t1.im + t3.re};
        } else if (p == 2) {
          y[0] = {a[0].re + a[1].re, a[0].im + a[1].im};
          y[step] = {a[0].re - a[1].re, a[0].im - a[1].im};
        } else if (p == 3) {
          // s3 is sin(2π/3), and the cosine is −1/2. Inputs 1 and 2 have conjugate factors, so
          // their sum and difference serve both outputs.
          constexpr float s3 = 0.86602540378443865f;
          Complex b{a[1].re + a[2].re, a[1].im + a[2].im};
          Complex d{a[1].re - a[2].re, a[1].im - a[2].im};
          Complex t{a[0].re - 0.5f * b.re, a[0].im - 0.5f * b.im};
          y[0] = {a[0].re + b.re, a[0].im + b.im};
          y[step] = {t.re + s3 * d.im, t.im - s3 * d.re};
          y[2 * step] = {t.re - s3 * d.im, t.im + s3 * d.re};
        } else if (p == 5) {
          // The cosines and sines of 2π/5 and 4π/5. Inputs pair as 1 with 4 and 2 with 3; so do
          // the outputs, which differ within a pair only in the sign of the u term.
          constexpr float c1 = 0.30901699437494742f, c2 = -0.80901699437494742f;
          constexpr float s1 = 0.95105651629515357f, s2 = 0.58778525229247313f;
          Complex b1{a[1].re + a[4].re, a[1].im + a[4].im};
          Complex b2{a[2].re + a[3].re, a[2].im + a[3].im};
          Complex d1{a[1].re - a[4].re, a[1].im - a[4].im};
          Complex d2{a[2].re - a[3].re, a[2].im - a[3].im};
          Complex t1{a[0].re + c1 * b1.re + c2 * b2.re, a[0].im + c1 * b1.im + c2 * b2.im};
          Complex t2{a[0].re + c2 * b1.re + c1 * b2.re, a[0].im + c2 * b1.im + c1 * b2.im};
          Complex u1{s1 * d1.re + s2 * d2.re, s1 * d1.im + s2 * d2.im};
          Complex u2{s2 * d1.re - s1 * d2.re, s2 * d1.im - s1 * d2.im};
          y[0] = {a[0].re + b1.re + b2.re, a[0].im + b1.im + b2.im};
          y[step] = {t1.re + u1.im, t1.im - u1.re};
          y[4 * step] = {t1.re - u1.im, t1.im + u1.re};
          y[2 * step] = {t2.re + u2.im, t2.im - u2.re};
          y[3 * step] = {t2.re - u2.im, t2.im + u2.re};
        } else {
          for (int q = 0; q < p; ++q) {
            double re = 0, im = 0;
            for (int r = 0; r < p; ++r) {
              // The factor repeats every p steps, so r·q is reduced first: for p = 7, r = q = 6
              // gives 36 % 7 = 1. The direct sum takes p² terms, which makes large primes slow.
              double angle = -2 * std::numbers::pi * ((r * q) % p) / p;
              re += a[r].re * std::cos(angle) - a[r].im * std::sin(angle);
              im += a[r].re * std::sin(angle) + a[r].im * std::cos(angle);
            }
            y[q * step] = {float(re), float(im)};
          }
        }
      }
    }
    std::swap(scratch_, other_);
  }
}

void PowerSpectrum::compute(const float* frame, float* power) {
  for (int j = 0; j < half_; ++j) scratch_[j] = {frame[2 * j], frame[2 * j + 1]};
  transform();
  // The transform of the even samples is (Z[k] + conj Z[n−k]) / 2, of the odd ones
  // −i (Z[k] − conj Z[n−k]) / 2; X[k] = even + exp(−2πik/size) · odd.
  for (int k = 0; k <= half_; ++k) {
    // Z repeats every half_ values, so k = 0 and k = half_ both read Z[0]. For the frame (1, 2),
    // Z[0] is 1 + 2i, unpack_ holds 1 and −1, and the powers are (1 + 2)² = 9 and (1 − 2)² = 1.
    Complex z = scratch_[k % half_], c = scratch_[(half_ - k) % half_];
    float evenRe = 0.5f * (z.re + c.re), evenIm = 0.5f * (z.im - c.im);
    float oddRe = 0.5f * (z.im + c.im), oddIm = -0.5f * (z.re - c.re);
    Complex w = unpack_[k];
    float re = evenRe + w.re * oddRe - w.im * oddIm;
    float im = evenIm + w.re * oddIm + w.im * oddRe;
    power[k] = re * re + im * im;
  }
}

}  // namespace earshot::whisper
