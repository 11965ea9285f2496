#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/onednn.h"

namespace earshot::kernels {

using dnnl::memory;

// The most scores held at once when the weights are not wanted back (2 MB).
constexpr memory::dim kScratchFloats = memory::dim{1} << 19;

// Rows of scores are padded to a multiple of this many keys, the added ones -∞ (a weight of
// exactly 0), so that softmax meets a few row lengths and not every window's own.
constexpr memory::dim kKeyStep = 64;

void attention(const AttentionShape& shape, const float* queries, const float* keys,
               const float* values, float* output, std::vector<float>* probabilities) {
  const memory::dim h = shape.heads, q = shape.queries, k = shape.keys, w = shape.width;
  const memory::dim size = w / h;
  const memory::dim qs = shape.queryStride ? shape.queryStride : w;
  const memory::dim ks = shape.keyStride ? shape.keyStride : w;
  const memory::dim paddedKeys = std::max<memory::dim>((k + kKeyStep - 1) / kKeyStep * kKeyStep, 1);
  // Without the weights wanted back, heads go a few at a time, and the queries of a head
  // whose scores alone pass the bound a block at a time: a 30 s window's are 9 MB a head.
  const memory::dim block =
      probabilities ? q : std::clamp<memory::dim>(kScratchFloats / paddedKeys, 1, q);
  const memory::dim group =
      probabilities ? h
                    : std::clamp<memory::dim>(
                          kScratchFloats / std::max<memory::dim>(q * paddedKeys, 1), 1, h);
  thread_local std::vector<float> scratch;
  std::vector<float>& scores = probabilities ? *probabilities : scratch;
  scores.resize(static_cast<size_t>(group * block * paddedKeys));

  OneDnn& onednn = OneDnn::local();
  const float scale = 1.0f / std::sqrt(static_cast<float>(size));
  const auto f32 = memory::data_type::f32;
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  for (memory::dim first = 0; first < h; first += group) {
    const memory::dim g = std::min(group, h - first);
    for (memory::dim top = 0; top < q; top += block) {
      const memory::dim b = std::min(block, q - top);
      // Each head is a strided view of the token-major rows: no copies.
      memory::desc headQueries({g, b, size}, f32, {size, qs, 1});
      memory::desc headKeysT({g, size, k}, f32, {size, 1, ks});
      memory::desc headScores({g, b, k}, f32, {b * paddedKeys, paddedKeys, 1});
      memory::desc headValues({g, k, size}, f32, {size, ks, 1});
      memory::desc headOutput({g, b, size}, f32, {size, w, 1});
      float* groupScores = scores.data() + (probabilities ? first * q * paddedKeys : 0);
      onednn.floatMatmul(headQueries, headKeysT, headScores, queries + top * qs + first * size,
                         keys + first * size, groupScores, scale);
      for (memory::dim r = 0; r < g * b; ++r) {
        memory::dim seen = shape.causalStart >= 0
                               ? std::min<memory::dim>(k, shape.causalStart + top + r % b + 1)
                               : k;
        std::fill(groupScores + r * paddedKeys + seen, groupScores + (r + 1) * paddedKeys,
                  minusInfinity);
      }
      onednn.softmax(groupScores, g * b, paddedKeys);
      onednn.floatMatmul(headScores, headValues, headOutput, groupScores, values + first * size,
                         output + top * w + first * size, 1.0f);
    }
  }
  if (!probabilities) return;
  // The weights back in rows of `keys`, [heads][queries][keys].
  for (memory::dim r = 0; r < h * q; ++r)
    std::copy_n(scores.data() + r * paddedKeys, k, scores.data() + r * k);
  scores.resize(static_cast<size_t>(h * q * k));
}

}  // namespace earshot::kernels
