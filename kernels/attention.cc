#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/onednn.h"

namespace earshot::kernels {

using dnnl::memory;

void attention(const AttentionShape& shape, const float* queries, const float* keys,
               const float* values, float* output, std::vector<float>* probabilities) {
  const memory::dim h = shape.heads, q = shape.queries, k = shape.keys, w = shape.width;
  const memory::dim size = w / h;
  const memory::dim qs = shape.queryStride ? shape.queryStride : w;
  const memory::dim ks = shape.keyStride ? shape.keyStride : w;
  thread_local std::vector<float> scratch;
  std::vector<float>& scores = probabilities ? *probabilities : scratch;
  scores.resize(static_cast<size_t>(h * q * k));

  // Each head is a strided view of the token-major rows: no copies.
  auto f32 = memory::data_type::f32;
  memory::desc headQueries({h, q, size}, f32, {size, qs, 1});
  memory::desc headKeysT({h, size, k}, f32, {size, 1, ks});
  memory::desc headScores({h, q, k}, f32, {q * k, k, 1});
  memory::desc headValues({h, k, size}, f32, {size, ks, 1});
  memory::desc headOutput({h, q, size}, f32, {size, w, 1});

  OneDnn& onednn = OneDnn::local();
  float scale = 1.0f / std::sqrt(static_cast<float>(size));
  onednn.matmul(describeMatmul(headQueries, headKeysT, headScores), queries, keys, scores.data(),
                scale);
  if (shape.causalStart >= 0) {
    for (memory::dim row = 0; row < h * q; ++row) {
      memory::dim seen = std::min<memory::dim>(k, shape.causalStart + row % q + 1);
      std::fill(scores.begin() + row * k + seen, scores.begin() + (row + 1) * k,
                -std::numeric_limits<float>::infinity());
    }
  }
  onednn.softmax(scores.data(), h * q, k);
  onednn.matmul(describeMatmul(headScores, headValues, headOutput), scores.data(), values, output);
}

}  // namespace earshot::kernels
