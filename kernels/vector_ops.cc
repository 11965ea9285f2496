#include "kernels/vector_ops.h"

#include <cmath>

#include "kernels/onednn.h"
#include "kernels/vector_clones.h"

namespace earshot::kernels {

// The sums in float, in vector lanes (OpenMP's simd reduction): rows are at most a few
// thousand values, well within float's precision.
EARSHOT_VECTOR_CLONES void layerNorm(const float* input, int rows, int width, const float* gain,
                                     const float* bias, float* output) {
  for (int r = 0; r < rows; ++r) {
    const float* x = input + static_cast<long>(r) * width;
    float* y = output + static_cast<long>(r) * width;
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < width; ++i) sum += x[i];
    const float mean = sum / width;
    float squares = 0;
#pragma omp simd reduction(+ : squares)
    for (int i = 0; i < width; ++i) squares += (x[i] - mean) * (x[i] - mean);
    const float inverse = 1.0f / std::sqrt(squares / width + 1e-5f);
    for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * gain[i] + bias[i];
  }
}

void gelu(float* values, long count) {
  OneDnn::local().gelu(values, count);
}

EARSHOT_VECTOR_CLONES void addInto(float* target, const float* addend, long count) {
  for (long i = 0; i < count; ++i) target[i] += addend[i];
}

}  // namespace earshot::kernels
