#include "kernels/quantized_linear.h"

#include <algorithm>
#include <cmath>

#include "kernels/onednn.h"
#include "kernels/vector_clones.h"

namespace earshot::kernels {

using dnnl::memory;

namespace {

// Per row: scale = largest |x| / 127, q = round(x / scale) + 128.
EARSHOT_VECTOR_CLONES void quantizeRows(const float* input, int rows, int width, uint8_t* quantized,
                                        float* rowScales) {
  for (int m = 0; m < rows; ++m) {
    const float* x = input + static_cast<size_t>(m) * width;
    float largest = 0;
    for (int k = 0; k < width; ++k) largest = std::max(largest, std::fabs(x[k]));
    float scale = largest > 0 ? largest / 127.0f : 1.0f;
    float inverse = 1.0f / scale;
    uint8_t* q = quantized + static_cast<size_t>(m) * width;
    // |x · inverse| ≤ 127, so x · inverse + 128.5 lies in [1.5, 255.5]: truncating rounds it.
    for (int k = 0; k < width; ++k)
      q[k] = static_cast<uint8_t>(static_cast<int>(x[k] * inverse + 128.5f));
    rowScales[m] = scale;
  }
}

// What quantizeRows() left out of each row: x − scale · (q − 128).
EARSHOT_VECTOR_CLONES void remainders(const float* input, int rows, int width,
                                      const uint8_t* quantized, const float* rowScales,
                                      float* output) {
  for (int m = 0; m < rows; ++m) {
    const size_t at = static_cast<size_t>(m) * width;
    for (int k = 0; k < width; ++k)
      output[at + k] = input[at + k] - rowScales[m] * (static_cast<int>(quantized[at + k]) - 128);
  }
}

// y = (Σ − compensation) · row scale · weight scale + bias, or y += that without the bias.
EARSHOT_VECTOR_CLONES void dequantizeRows(const int32_t* sums, int rows, int width,
                                          const float* rowScales, const int32_t* compensation,
                                          const float* scales, const float* bias, bool adding,
                                          float* output) {
  for (int m = 0; m < rows; ++m) {
    const int32_t* s = sums + static_cast<size_t>(m) * width;
    float* y = output + static_cast<size_t>(m) * width;
    float rowScale = rowScales[m];
    if (adding) {
      for (int n = 0; n < width; ++n)
        y[n] += static_cast<float>(s[n] - compensation[n]) * (rowScale * scales[n]);
    } else {
      for (int n = 0; n < width; ++n)
        y[n] = static_cast<float>(s[n] - compensation[n]) * (rowScale * scales[n]) + bias[n];
    }
  }
}

// Up to this many rows (a decoder's steps), each row's remainder after quantizing goes through
// the product too, as a row of its own: inputs of about 15 bits for the price of reading the
// weights once, which is what a few rows cost.
constexpr int kTwoPassRows = 16;

// Longer inputs go through the product this many rows at a time: the integer sums are exact
// whatever the split, and a 30 s window's 1500 rows would hold 12 MB of them.
constexpr int kProductRows = 256;

// Past this many rows the product runs on a multiple of kRowStep rows, the added ones zeros
// whose sums are dropped: a window of any length then meets a few shapes, not one of its own.
constexpr int kExactRows = 2 * kTwoPassRows;
constexpr int kRowStep = 16;

// Weights are quantized and packed this many output rows at a time: a multiple of every
// output block of oneDNN's int8 layout.
constexpr int kPackRows = 1024;

}  // namespace

QuantizedLinear::QuantizedLinear(const float* weights, int outputs, int inputs, const float* bias)
    : QuantizedLinear(
          [&](int first, int count, float* rows) {
            std::copy_n(weights + static_cast<size_t>(first) * inputs,
                        static_cast<size_t>(count) * inputs, rows);
          },
          outputs, inputs, bias) {}

QuantizedLinear::QuantizedLinear(const RowSource& weights, int outputs, int inputs,
                                 const float* bias)
    : outputs_(outputs),
      inputs_(inputs),
      scales_(outputs),
      compensation_(outputs),
      bias_(outputs, 0.0f) {
  OneDnn& onednn = OneDnn::local();
  weights_.assign(onednn.packedWeights(inputs, outputs).get_size(), 0);
  const int block = std::min(outputs, kPackRows);
  std::vector<float> rows(static_cast<size_t>(block) * inputs);
  std::vector<int8_t> plain(rows.size());
  for (int first = 0; first < outputs; first += block) {
    const int count = std::min(block, outputs - first);
    weights(first, count, rows.data());
    for (int r = 0; r < count; ++r) {
      const int n = first + r;
      const float* w = rows.data() + static_cast<size_t>(r) * inputs;
      float largest = 0;
      for (int k = 0; k < inputs; ++k) largest = std::max(largest, std::fabs(w[k]));
      float scale = largest > 0 ? largest / 127.0f : 1.0f;
      int8_t* q = plain.data() + static_cast<size_t>(r) * inputs;
      int32_t sum = 0;
      for (int k = 0; k < inputs; ++k) {
        q[k] = static_cast<int8_t>(std::clamp<float>(std::nearbyint(w[k] / scale), -127, 127));
        sum += q[k];
      }
      scales_[n] = scale;
      compensation_[n] = 128 * sum;
      if (bias) bias_[n] = bias[n];
    }
    onednn.packInto(plain.data(), inputs, outputs, first, count, weights_.data());
  }
}

void QuantizedLinear::apply(const float* input, int rows, float* output) const {
  if (rows <= 0) return;
  const int passes = rows <= kTwoPassRows ? 2 : 1;
  for (int first = 0; first < rows; first += kProductRows)
    product(input + static_cast<size_t>(first) * inputs_, std::min(kProductRows, rows - first),
            passes, output + static_cast<size_t>(first) * outputs_);
}

void QuantizedLinear::product(const float* input, int rows, int passes, float* output) const {
  thread_local std::vector<uint8_t> quantized;
  thread_local std::vector<float> rowScales, remainder;
  thread_local std::vector<int32_t> sums;
  const int total = passes * rows;
  const int padded = total <= kExactRows ? total : (total + kRowStep - 1) / kRowStep * kRowStep;
  quantized.resize(static_cast<size_t>(padded) * inputs_);
  rowScales.resize(total);
  sums.resize(static_cast<size_t>(padded) * outputs_);
  std::fill(quantized.begin() + static_cast<size_t>(total) * inputs_, quantized.end(), 128);

  quantizeRows(input, rows, inputs_, quantized.data(), rowScales.data());
  const size_t second = static_cast<size_t>(rows) * inputs_;
  if (passes == 2) {
    remainder.resize(second);
    remainders(input, rows, inputs_, quantized.data(), rowScales.data(), remainder.data());
    quantizeRows(remainder.data(), rows, inputs_, quantized.data() + second,
                 rowScales.data() + rows);
  }
  // Weights [outputs][inputs] are the matmul's [inputs × outputs] operand in column order.
  memory::dim m = padded, k = inputs_, n = outputs_;
  OneDnn& onednn = OneDnn::local();
  auto shape = describeMatmul(memory::desc({m, k}, memory::data_type::u8, memory::format_tag::ab),
                              onednn.packedWeights(k, n),
                              memory::desc({m, n}, memory::data_type::s32, memory::format_tag::ab));
  onednn.matmul(shape, quantized.data(), weights_.data(), sums.data());
  dequantizeRows(sums.data(), rows, outputs_, rowScales.data(), compensation_.data(),
                 scales_.data(), bias_.data(), false, output);
  if (passes == 2)
    dequantizeRows(sums.data() + static_cast<size_t>(rows) * outputs_, rows, outputs_,
                   rowScales.data() + rows, compensation_.data(), scales_.data(), nullptr, true,
                   output);
}

void QuantizedLinear::row(int index, float* out) const {
  const memory::desc& layout = OneDnn::local().packedWeights(inputs_, outputs_);
  for (int k = 0; k < inputs_; ++k)
    out[k] = weights_[packedOffset(layout, k, index)] * scales_[index];
}

long QuantizedLinear::bytes() const {
  return static_cast<long>(weights_.size()) +
         4L * static_cast<long>(scales_.size() + compensation_.size() + bias_.size());
}

}  // namespace earshot::kernels
