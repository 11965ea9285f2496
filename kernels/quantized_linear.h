// A linear layer y = x·Wᵀ + b with W quantized at load to int8, one symmetric scale per output
// row. Inputs are quantized per row to unsigned 8 bits (shifted by 128, which the layer takes
// back out) so that oneDNN runs its VNNI int8 kernel; a few rows (a decoder's steps) also
// send through what that left out, for about 15 bits. Read-only after construction: any
// number of threads may apply it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace earshot::kernels {

class QuantizedLinear {
 public:
  QuantizedLinear() = default;
  // `weights` is [outputs][inputs] row-major; `bias` has `outputs` values or is null.
  QuantizedLinear(const float* weights, int outputs, int inputs, const float* bias);
  // Writes rows [first, first + count) of the weights, [count][inputs], into `rows`.
  using RowSource = std::function<void(int first, int count, float* rows)>;
  // The same from weights handed over a block of rows at a time, so that neither they nor
  // their plain int8 copy are ever held whole (a vocabulary's embedding: 106 MB of floats).
  QuantizedLinear(const RowSource& weights, int outputs, int inputs, const float* bias);

  int inputs() const { return inputs_; }
  int outputs() const { return outputs_; }

  // output[rows][outputs] = input[rows][inputs] · Wᵀ + b.
  void apply(const float* input, int rows, float* output) const;
  // Row `index` of W as floats (an embedding's lookup), `inputs` values.
  void row(int index, float* out) const;
  // The bytes the layer holds.
  long bytes() const;

 private:
  // apply() over at most kProductRows rows, each row's input sent `passes` (1 or 2) times.
  void product(const float* input, int rows, int passes, float* output) const;

  int outputs_ = 0;
  int inputs_ = 0;
  std::vector<int8_t> weights_;        // in the layout of oneDNN's int8 kernel
  std::vector<float> scales_;          // per output row
  std::vector<int32_t> compensation_;  // per output row: 128 · Σ w, the input shift's share
  std::vector<float> bias_;            // per output row, zeros when there is none
};

}  // namespace earshot::kernels
