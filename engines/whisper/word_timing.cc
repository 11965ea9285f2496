/*
 * Turns attention weights into word times in two stages. alignPositions cleans and averages the
 * heads' matrices, negates the result into a cost and reads a start frame for each position off
 * the path warpPath finds. groupWords then joins tokens into words and converts those frames to
 * milliseconds; it needs one more frame than there are tokens, the extra one closing the last
 * word. Inputs whose sizes disagree give an empty result.
 */
#include "engines/whisper/word_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/text.h"

namespace earshot::whisper {
namespace {

// Each row's median of the seven values around each column, the row reflected at its ends
// (by a sorting network); rows of three columns or fewer stay as they are.
void medianFilter(std::vector<float>& matrix, int rows, int columns) {
  constexpr int kPad = 3;
  // Reflection reaches three columns past each end, so it needs at least four. With 5 columns,
  // column -3 reads 3 and column 7 reads 2 * 4 - 7 = 1.
  if (columns <= kPad) return;
  static constexpr std::pair<int, int> kNetwork[] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6},
                                                     {0, 1}, {2, 5}, {3, 4}, {1, 2}, {4, 6}, {2, 3},
                                                     {4, 5}, {1, 2}, {3, 4}, {5, 6}};
  // A padded copy is needed because the medians overwrite the row while later windows still need
  // its old values.
  std::vector<float> row(columns + 2 * kPad);
  for (int r = 0; r < rows; ++r) {
    float* values = matrix.data() + std::size_t(r) * columns;
    for (int c = -kPad; c < columns + kPad; ++c) {
      int at = c < 0 ? -c : c >= columns ? 2 * (columns - 1) - c : c;
      row[c + kPad] = values[at];
    }
    for (int c = 0; c < columns; ++c) {
      float w[7];
      std::copy(row.begin() + c, row.begin() + c + 7, w);
      for (auto [i, j] : kNetwork) {
        float low = std::min(w[i], w[j]), high = std::max(w[i], w[j]);
        w[i] = low, w[j] = high;
      }
      // The network leaves w fully sorted, so the middle of the seven is the median.
      values[c] = w[kPad];
    }
  }
}

}  // namespace

std::vector<std::pair<int, int>> warpPath(std::span<const float> cost, int rows, int columns) {
  if (rows <= 0 || columns <= 0 || cost.size() != std::size_t(rows) * columns) return {};
  // total[(i + 1)(columns + 1) + j + 1]: the cheapest path to cell (i, j); step: how it came.
  enum Step : char { kDiagonal, kDown, kRight };
  const double infinity = std::numeric_limits<double>::infinity();
  // The extra top row and left column are infinite except the corner, which forces the path to
  // start at cell (0, 0).
  std::vector<double> total(std::size_t(rows + 1) * (columns + 1), infinity);
  std::vector<char> step(total.size(), kDiagonal);
  auto at = [&](int i, int j) { return std::size_t(i) * (columns + 1) + j; };
  total[0] = 0;
  for (int i = 1; i <= rows; ++i) {
    for (int j = 1; j <= columns; ++j) {
      double diagonal = total[at(i - 1, j - 1)], down = total[at(i - 1, j)],
             right = total[at(i, j - 1)];
      double best = diagonal;
      Step how = kDiagonal;
      // Strict comparisons settle ties. For a 2 by 2 cost of all -1, the last cell sees diagonal
      // -1, right -2 and down -2: right wins, giving the path (0, 0), (1, 0), (1, 1). With
      // negative costs a longer path can be the cheaper one.
      if (right < best) best = right, how = kRight;
      if (down < best) best = down, how = kDown;
      float value = cost[std::size_t(i - 1) * columns + (j - 1)];
      // A NaN or infinite cost counts as zero, so it cannot spread through the totals.
      total[at(i, j)] = best + (std::isfinite(value) ? value : 0);
      step[at(i, j)] = how;
    }
  }
  std::vector<std::pair<int, int>> path;
  for (int i = rows, j = columns; i > 0 && j > 0;) {
    path.emplace_back(i - 1, j - 1);
    switch (step[at(i, j)]) {
      case kDiagonal:
        --i, --j;
        break;
      case kDown:
        --i;
        break;
      case kRight:
        --j;
        break;
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> alignPositions(const std::vector<std::vector<float>>& heads, int positions,
                                int frames, int speechFrames, int normalizedFrom, int alignedFrom,
                                int alignedCount) {
  const int columns = std::min(speechFrames, frames);
  const int rows = positions - normalizedFrom;
  if (heads.empty() || columns <= 0 || normalizedFrom < 0 || rows <= 0 ||
      alignedFrom < normalizedFrom || alignedCount <= 0 || alignedFrom + alignedCount > positions) {
    return {};
  }
  for (const auto& head : heads) {
    if (head.size() != std::size_t(positions) * frames) return {};
  }
  // Row 0 here is position normalizedFrom, not position 0.
  std::vector<float> mean(std::size_t(rows) * columns, 0.0f);
  std::vector<float> weights(mean.size());
  for (const auto& head : heads) {
    // Each position's weights over the speech alone, summing to one as the reference's
    // softmax over those frames does.
    for (int r = 0; r < rows; ++r) {
      const float* source = head.data() + std::size_t(normalizedFrom + r) * frames;
      // Frames past the speech are left out of the sum, so weights 0.1 and 0.3 become 0.25 and
      // 0.75. A row without weight there becomes zeros instead of dividing by zero.
      double sum = std::accumulate(source, source + columns, 0.0);
      for (int c = 0; c < columns; ++c) {
        weights[std::size_t(r) * columns + c] = sum > 0 ? float(source[c] / sum) : 0.0f;
      }
    }
    // Standardising down each frame's column keeps a frame that all positions attend to equally
    // from drawing the path. Values 0.1 and 0.3 become -1 and 1; a constant column becomes zeros.
    for (int c = 0; c < columns; ++c) {
      double sum = 0, squares = 0;
      for (int r = 0; r < rows; ++r) sum += weights[std::size_t(r) * columns + c];
      double average = sum / rows;
      for (int r = 0; r < rows; ++r) {
        double d = weights[std::size_t(r) * columns + c] - average;
        squares += d * d;
      }
      double deviation = std::sqrt(squares / rows);
      for (int r = 0; r < rows; ++r) {
        float& w = weights[std::size_t(r) * columns + c];
        w = deviation > 0 ? float((w - average) / deviation) : 0.0f;
      }
    }
    medianFilter(weights, rows, columns);
    for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += weights[k] / float(heads.size());
  }
  // The path through the aligned positions, cheapest where the attention is strongest.
  std::vector<float> cost(std::size_t(alignedCount) * columns);
  // Positions before alignedFrom took part in the standardising but are skipped here: from 1 and
  // 4, the path's first row is row 3.
  const float* first = mean.data() + std::size_t(alignedFrom - normalizedFrom) * columns;
  std::transform(first, first + cost.size(), cost.begin(), [](float w) { return -w; });
  std::vector<int> starts;
  // The path enters rows in order without skipping one, so the first cell whose row equals the
  // count so far holds that row's first frame. Cells (0, 0), (0, 1), (1, 2), (2, 2) give 0, 2, 2.
  for (auto [row, column] : warpPath(cost, alignedCount, columns)) {
    if (row == int(starts.size())) starts.push_back(column);
  }
  return starts;
}

std::vector<Word> groupWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                             std::span<const float> probabilities, std::span<const int> tokenFrames,
                             int msPerFrame) {
  std::vector<Word> words;
  if (probabilities.size() != tokens.size() || tokenFrames.size() != tokens.size() + 1) {
    return words;
  }
  for (std::size_t begin = 0; begin < tokens.size();) {
    // The first token opens a word even without a leading space.
    std::size_t end = begin + 1;
    while (end < tokens.size() && !tokenizer.piece(tokens[end]).starts_with(' ')) ++end;
    float sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += probabilities[i];
    std::string text =
        text::trimWhitespaceAndNewlines(tokenizer.decode(tokens.subspan(begin, end - begin)));
    // A group that trims to nothing is dropped, and its time goes to neither neighbour. Otherwise
    // the word ends where the next group's first token begins: frames 10 and 15 at 20 ms give 200
    // to 300 ms.
    if (!text.empty()) {
      words.push_back({std::move(text), tokenFrames[begin] * msPerFrame,
                       tokenFrames[end] * msPerFrame, sum / float(end - begin)});
    }
    begin = end;
  }
  return words;
}

}  // namespace earshot::whisper
