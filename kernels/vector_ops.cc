#include "kernels/vector_ops.h"

#include <cmath>

#include "kernels/onednn.h"

namespace earshot::kernels {

void layerNorm(const float* input, int rows, int width, const float* gain, const float* bias,
               float* output) {
  for (int r = 0; r < rows; ++r) {
    const float* x = input + static_cast<long>(r) * width;
    float* y = output + static_cast<long>(r) * width;
    double sum = 0;
    for (int i = 0; i < width; ++i) sum += x[i];
    float mean = static_cast<float>(sum / width);
    double squares = 0;
    for (int i = 0; i < width; ++i) squares += (x[i] - mean) * (x[i] - mean);
    float inverse = 1.0f / std::sqrt(static_cast<float>(squares / width) + 1e-5f);
    for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * gain[i] + bias[i];
  }
}

void gelu(float* values, long count) {
  OneDnn::local().gelu(values, count);
}

void addInto(float* target, const float* addend, long count) {
  for (long i = 0; i < count; ++i) target[i] += addend[i];
}

}  // namespace earshot::kernels
