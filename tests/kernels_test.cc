#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/attention.h"
#include "kernels/quantized_linear.h"

namespace earshot::kernels {
namespace {

std::vector<float> randomValues(size_t count, float spread, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> values(count);
  for (float& v : values) v = normal(random);
  return values;
}

// The int8 product against the float one, over shapes whose sides are not the kernel's
// blocks, weights packed in more than one block of rows (1500 outputs), inputs of more rows
// than go through the product at once (300), and the embedding lookup out of the packed
// weights.
TEST(QuantizedLinear, MatchesTheFloatProduct) {
  struct Case {
    int outputs, inputs, rows;
  };
  for (Case c : {Case{7, 5, 1}, Case{130, 80, 3}, Case{64, 384, 17}, Case{1500, 96, 1},
                 Case{1500, 96, 300}}) {
    SCOPED_TRACE(testing::Message() << c.outputs << "x" << c.inputs << " rows " << c.rows);
    auto weights = randomValues(static_cast<size_t>(c.outputs) * c.inputs, 0.1f, 1);
    auto bias = randomValues(c.outputs, 1.0f, 2);
    auto input = randomValues(static_cast<size_t>(c.rows) * c.inputs, 1.0f, 3);
    QuantizedLinear layer(weights.data(), c.outputs, c.inputs, bias.data());
    std::vector<float> output(static_cast<size_t>(c.rows) * c.outputs);
    layer.apply(input.data(), c.rows, output.data());
    // The relative error of the output against the exact product over `over`'s weights.
    auto errorAgainst = [&](const std::vector<float>& over) {
      double error = 0, total = 0;
      for (int m = 0; m < c.rows; ++m)
        for (int n = 0; n < c.outputs; ++n) {
          double exact = bias[n];
          for (int k = 0; k < c.inputs; ++k)
            exact += static_cast<double>(input[m * c.inputs + k]) * over[n * c.inputs + k];
          error += std::pow(exact - output[m * c.outputs + n], 2);
          total += exact * exact;
        }
      return std::sqrt(error / total);
    };
    EXPECT_LT(errorAgainst(weights), 0.02);

    // Against the product over the layer's own int8 weights only the inputs' rounding is left:
    // up to 16 rows, the remainder's second pass takes it to about 15 bits.
    std::vector<float> dequantized(static_cast<size_t>(c.outputs) * c.inputs);
    for (int n = 0; n < c.outputs; ++n)
      layer.row(n, dequantized.data() + static_cast<size_t>(n) * c.inputs);
    EXPECT_LT(errorAgainst(dequantized), c.rows <= 16 ? 1e-4 : 0.01);

    std::vector<float> row(c.inputs);
    for (int n : {0, c.outputs / 2, c.outputs - 1}) {
      layer.row(n, row.data());
      for (int k = 0; k < c.inputs; ++k) EXPECT_NEAR(row[k], weights[n * c.inputs + k], 0.004);
    }
  }
}

// A decoder's causal self-attention: query i sees keys up to causalStart + i, so the first
// query of a prompt after 2 cached tokens gives the value average over keys 0..2 with equal
// weights when all the keys are equal.
TEST(Attention, CausalRowsSeeOnlyTheirPast) {
  const int heads = 2, width = 4, keys = 4;
  std::vector<float> queries(2 * width, 1.0f), keyRows(keys * width, 0.5f), values(keys * width);
  for (int k = 0; k < keys; ++k)
    for (int i = 0; i < width; ++i) values[k * width + i] = static_cast<float>(k);
  std::vector<float> output(2 * width), weights;
  attention({2, keys, heads, width, 2}, queries.data(), keyRows.data(), values.data(),
            output.data(), &weights);
  for (int i = 0; i < width; ++i) {
    EXPECT_NEAR(output[i], 1.0f, 1e-5);          // mean of 0, 1, 2
    EXPECT_NEAR(output[width + i], 1.5f, 1e-5);  // mean of 0 .. 3
  }
  ASSERT_EQ(weights.size(), static_cast<size_t>(heads * 2 * keys));
  EXPECT_EQ(weights[3], 0.0f);
  EXPECT_NEAR(weights[keys + 3], 0.25f, 1e-6);
}

// A window long enough that each head's queries go in blocks (800 x 800 scores), plain and
// causal, with and without the weights wanted back, against the attention computed in doubles.
TEST(Attention, LongWindowsMatchTheExactAttention) {
  const int tokens = 800, heads = 2, width = 8, size = width / heads;
  auto queries = randomValues(static_cast<size_t>(tokens) * width, 1.0f, 4);
  auto keys = randomValues(queries.size(), 1.0f, 5);
  auto values = randomValues(queries.size(), 1.0f, 6);
  for (int causalStart : {-1, 0})
    for (bool weightsWanted : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "causalStart " << causalStart << " weights " << weightsWanted);
      std::vector<float> output(queries.size()), weights;
      attention({tokens, tokens, heads, width, causalStart}, queries.data(), keys.data(),
                values.data(), output.data(), weightsWanted ? &weights : nullptr);
      if (weightsWanted) {
        ASSERT_EQ(weights.size(), static_cast<size_t>(heads) * tokens * tokens);
      }
      double largestError = 0, largestWeightError = 0;
      for (int q : {0, 1, 400, 654, 655, 656, 799})
        for (int h = 0; h < heads; ++h) {
          const int seen = causalStart < 0 ? tokens : causalStart + q + 1;
          std::vector<double> exactWeights(seen);
          double largest = -1e300, total = 0;
          for (int k = 0; k < seen; ++k) {
            double dot = 0;
            for (int i = 0; i < size; ++i)
              dot += static_cast<double>(queries[q * width + h * size + i]) *
                     keys[k * width + h * size + i];
            exactWeights[k] = dot / std::sqrt(static_cast<double>(size));
            largest = std::max(largest, exactWeights[k]);
          }
          for (double& w : exactWeights) total += w = std::exp(w - largest);
          for (int i = 0; i < size; ++i) {
            double exact = 0;
            for (int k = 0; k < seen; ++k)
              exact += exactWeights[k] / total * values[k * width + h * size + i];
            largestError =
                std::max(largestError, std::fabs(exact - output[q * width + h * size + i]));
          }
          for (int k = 0; weightsWanted && k < tokens; ++k) {
            double exact = k < seen ? exactWeights[k] / total : 0.0;
            largestWeightError = std::max(
                largestWeightError,
                std::fabs(exact - weights[(static_cast<size_t>(h) * tokens + q) * tokens + k]));
          }
        }
      EXPECT_LT(largestError, 1e-4);
      EXPECT_LT(largestWeightError, 1e-5);
    }
}

}  // namespace
}  // namespace earshot::kernels
