// The element-wise and row-wise steps of a transformer in fp32: layer norm, exact GELU, and
// adding one matrix into another. Free functions over the caller's buffers; any thread.
#pragma once

namespace earshot::kernels {

// Each of `rows` rows of `width` values: (x − mean)/√(variance + 1e-5) · gain + bias.
void layerNorm(const float* input, int rows, int width, const float* gain, const float* bias,
               float* output);
// x · Φ(x), Φ the standard normal distribution, in place.
void gelu(float* values, long count);
// target[i] += addend[i].
void addInto(float* target, const float* addend, long count);

}  // namespace earshot::kernels
