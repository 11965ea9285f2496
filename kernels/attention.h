// Multi-head scaled dot-product attention in fp32 over token-major matrices, the heads side by
// side in each row. A free function over the caller's buffers, with scratch memory of the
// calling thread: any thread may call it.
#pragma once

#include <vector>

namespace earshot::kernels {

struct AttentionShape {
  int queries = 0;  // rows of the queries and of the output
  int keys = 0;     // rows of the keys and of the values
  int heads = 0;
  int width = 0;  // heads × head size: the length of the output's rows
  // When ≥ 0, query i sees only the keys before causalStart + i + 1 (a decoder's own tokens);
  // when negative it sees them all.
  int causalStart = -1;
  // The distance between consecutive rows of the queries and of the keys and values (which
  // share theirs); 0 means `width`.
  int queryStride = 0;
  int keyStride = 0;
};

// output[queries][width] = softmax(Q·Kᵀ/√head size)·V for each head. When `probabilities` is
// given it receives the attention weights, [heads][queries][keys].
void attention(const AttentionShape& shape, const float* queries, const float* keys,
               const float* values, float* output, std::vector<float>* probabilities = nullptr);

}  // namespace earshot::kernels
