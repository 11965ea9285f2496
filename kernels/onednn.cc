#include "kernels/onednn.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>

namespace earshot::kernels {
namespace {

// A oneDNN failure here is a shape or type the kernels never ask for: a fault of this code.
[[noreturn]] void fail(const dnnl::error& e) {
  std::fprintf(stderr, "earshot: oneDNN failed: %s\n", e.what());
  std::abort();
}

void describe(const dnnl::memory::desc& d, std::vector<int64_t>& key) {
  const auto& blocking = d.data.format_desc.blocking;
  key.push_back(d.data.data_type);
  key.push_back(d.data.ndims);
  key.insert(key.end(), d.data.dims, d.data.dims + d.data.ndims);
  key.insert(key.end(), blocking.strides, blocking.strides + d.data.ndims);
  key.push_back(blocking.inner_nblks);
  key.insert(key.end(), blocking.inner_blks, blocking.inner_blks + blocking.inner_nblks);
  key.insert(key.end(), blocking.inner_idxs, blocking.inner_idxs + blocking.inner_nblks);
}

// Windows of every length still bring a few hundred shapes, and each primitive holds its
// kernels' code and tables (tens of kB): past this many of a kind the thread's cache starts
// again. Making one again takes about 0.1 ms; oneDNN's own cache, which would keep them all
// alive, is off.
constexpr size_t kMostPrimitives = 128;

// GELU runs on pieces whose lengths are powers of two up to this, and softmax on pieces of
// rows of such counts, so that a few primitives serve every length (both work on each value
// or row alone).
constexpr long kLongestGeluPiece = 1L << 16;

// `count` as pieces of the largest powers of two up to `longest`, largest first.
std::vector<long> powerOfTwoPieces(long count, long longest) {
  std::vector<long> pieces;
  long piece = 1;
  while (piece * 2 <= longest) piece *= 2;
  for (long left = count; left > 0; left -= pieces.back()) {
    while (piece > left) piece /= 2;
    pieces.push_back(piece);
  }
  return pieces;
}

template <typename Cache>
void bound(Cache& cache) {
  if (cache.size() >= kMostPrimitives) cache.clear();
}

}  // namespace

MatmulShape describeMatmul(dnnl::memory::desc source, dnnl::memory::desc weights,
                           dnnl::memory::desc destination) {
  std::vector<int64_t> key;
  key.reserve(48);
  describe(source, key);
  describe(weights, key);
  describe(destination, key);
  return {source, weights, destination, std::move(key)};
}

OneDnn& OneDnn::local() {
  thread_local OneDnn context;
  return context;
}

OneDnn::OneDnn() {
  // The thread's own OpenMP setting: oneDNN's parallel regions on this thread run on it alone.
  omp_set_num_threads(1);
  try {
    dnnl::set_primitive_cache_capacity(0);
    engine_ = dnnl::engine(dnnl::engine::kind::cpu, 0);
    stream_ = dnnl::stream(engine_);
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

void OneDnn::matmul(const MatmulShape& shape, const void* source, const void* weights,
                    void* destination) {
  try {
    auto found = matmuls_.find(shape.key);
    if (found == matmuls_.end()) {
      bound(matmuls_);
      dnnl::matmul::desc desc(shape.source, shape.weights, shape.destination);
      Matmul made{dnnl::matmul(dnnl::matmul::primitive_desc(desc, engine_)),
                  dnnl::memory(shape.source, engine_, nullptr),
                  dnnl::memory(shape.weights, engine_, nullptr),
                  dnnl::memory(shape.destination, engine_, nullptr)};
      found = matmuls_.emplace(shape.key, std::move(made)).first;
    }
    Matmul& m = found->second;
    m.source.set_data_handle(const_cast<void*>(source));
    m.weights.set_data_handle(const_cast<void*>(weights));
    m.destination.set_data_handle(destination);
    m.primitive.execute(
        stream_,
        {{DNNL_ARG_SRC, m.source}, {DNNL_ARG_WEIGHTS, m.weights}, {DNNL_ARG_DST, m.destination}});
    stream_.wait();
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

void OneDnn::floatMatmul(const dnnl::memory::desc& source, const dnnl::memory::desc& weights,
                         const dnnl::memory::desc& destination, const float* sourceData,
                         const float* weightsData, float* destinationData, float scale) {
  using dnnl::memory;
  // oneDNN's fast kernel needs to know which dimension of each operand is contiguous: the
  // strides of 1 stay in the primitive and the rest are given at each call.
  const memory::desc* operands[] = {&source, &weights, &destination};
  int unitStrides = 0;
  for (const memory::desc* operand : operands)
    for (int d = 0; d < 3; ++d)
      unitStrides = unitStrides << 1 | (operand->data.format_desc.blocking.strides[d] == 1);
  try {
    auto found = floatMatmuls_.find({unitStrides, scale});
    if (found == floatMatmuls_.end()) {
      bound(floatMatmuls_);
      const memory::dim any = DNNL_RUNTIME_DIM_VAL;
      memory::desc sized[3];
      for (int i = 0; i < 3; ++i) {
        memory::dims strides(3);
        for (int d = 0; d < 3; ++d)
          strides[d] = operands[i]->data.format_desc.blocking.strides[d] == 1 ? 1 : any;
        sized[i] = memory::desc({any, any, any}, memory::data_type::f32, strides);
      }
      dnnl::primitive_attr attributes;
      if (scale != 1.0f) attributes.set_output_scales(0, {scale});
      dnnl::matmul::primitive_desc made({sized[0], sized[1], sized[2]}, attributes, engine_);
      found = floatMatmuls_.emplace(std::pair{unitStrides, scale}, dnnl::matmul(made)).first;
    }
    memory from(source, engine_, const_cast<float*>(sourceData));
    memory by(weights, engine_, const_cast<float*>(weightsData));
    memory to(destination, engine_, destinationData);
    found->second.execute(stream_,
                          {{DNNL_ARG_SRC, from}, {DNNL_ARG_WEIGHTS, by}, {DNNL_ARG_DST, to}});
    stream_.wait();
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

void OneDnn::gelu(float* values, long count) {
  try {
    long done = 0;
    for (long piece : powerOfTwoPieces(count, kLongestGeluPiece)) {
      auto found = gelus_.find(piece);
      dnnl::memory::desc md({piece}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a);
      if (found == gelus_.end()) {
        bound(gelus_);
        dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                         dnnl::algorithm::eltwise_gelu_erf, md);
        found = gelus_.emplace(piece, dnnl::eltwise_forward({desc, engine_})).first;
      }
      dnnl::memory mem(md, engine_, values + done);
      found->second.execute(stream_, {{DNNL_ARG_SRC, mem}, {DNNL_ARG_DST, mem}});
      stream_.wait();
      done += piece;
    }
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

const dnnl::memory::desc& OneDnn::packedWeights(long inputs, long outputs) {
  auto found = packings_.find({inputs, outputs});
  if (found != packings_.end()) return found->second;
  try {
    using dnnl::memory;
    dnnl::matmul::desc desc(
        memory::desc({1, inputs}, memory::data_type::u8, memory::format_tag::ab),
        memory::desc({inputs, outputs}, memory::data_type::s8, memory::format_tag::any),
        memory::desc({1, outputs}, memory::data_type::s32, memory::format_tag::ab));
    dnnl::matmul::primitive_desc primitive(desc, engine_);
    return packings_.emplace(std::pair{inputs, outputs}, primitive.weights_desc()).first->second;
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

void OneDnn::packInto(const int8_t* weights, long inputs, long outputs, long first, long count,
                      int8_t* packed) {
  const dnnl::memory::desc& layout = packedWeights(inputs, outputs);
  try {
    dnnl::memory::desc plain({inputs, count}, dnnl::memory::data_type::s8,
                             dnnl::memory::format_tag::ba);
    dnnl::memory from(plain, engine_, const_cast<int8_t*>(weights));
    dnnl::memory to(layout.submemory_desc({inputs, count}, {0, first}), engine_, packed);
    dnnl::reorder(from, to).execute(stream_, from, to);
    stream_.wait();
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

long packedOffset(const dnnl::memory::desc& layout, long input, long output) {
  const auto& blocking = layout.data.format_desc.blocking;
  long index[2] = {input, output};
  // Each dimension's position splits into its outer block and, innermost last, its
  // positions within the inner blocks.
  long blockOf[2] = {1, 1};
  for (int i = 0; i < blocking.inner_nblks; ++i)
    blockOf[blocking.inner_idxs[i]] *= blocking.inner_blks[i];
  long offset = 0;
  for (int d = 0; d < 2; ++d) offset += index[d] / blockOf[d] * blocking.strides[d];
  long inner = 0, remaining[2] = {blockOf[0], blockOf[1]};
  for (int i = 0; i < blocking.inner_nblks; ++i) {
    int d = static_cast<int>(blocking.inner_idxs[i]);
    long block = blocking.inner_blks[i];
    remaining[d] /= block;
    inner = inner * block + index[d] % blockOf[d] / remaining[d] % block;
  }
  return offset + inner;
}

void OneDnn::softmax(float* values, long rows, long columns) {
  try {
    dnnl::memory::dim done = 0;
    for (long piece : powerOfTwoPieces(rows, rows)) {
      auto found = softmaxes_.find({piece, columns});
      dnnl::memory::desc md({piece, columns}, dnnl::memory::data_type::f32,
                            dnnl::memory::format_tag::ab);
      if (found == softmaxes_.end()) {
        bound(softmaxes_);
        dnnl::softmax_forward::desc desc(dnnl::prop_kind::forward_inference, md, 1);
        found =
            softmaxes_.emplace(std::pair{piece, columns}, dnnl::softmax_forward({desc, engine_}))
                .first;
      }
      dnnl::memory mem(md, engine_, values + done * columns);
      found->second.execute(stream_, {{DNNL_ARG_SRC, mem}, {DNNL_ARG_DST, mem}});
      stream_.wait();
      done += piece;
    }
  } catch (const dnnl::error& e) {
    fail(e);
  }
}

}  // namespace earshot::kernels
