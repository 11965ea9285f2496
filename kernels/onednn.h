// The calling thread's oneDNN engine, stream and a bounded cache of primitives, with oneDNN's
// OpenMP pool held to the one calling thread. Internal to kernels/: each thread has its own,
// so a model shared between threads never shares a primitive or its scratch memory.
#pragma once

#include <dnnl.hpp>

#include <map>
#include <tuple>
#include <vector>

namespace earshot::kernels {

struct MatmulShape {
  dnnl::memory::desc source, weights, destination;
  std::vector<int64_t> key;  // the types, shapes, strides and blocks of the three
};

class OneDnn {
 public:
  // This thread's context; the first call on a thread sets its OpenMP pool to one thread.
  static OneDnn& local();

  // Runs source · weights into destination with a primitive made once per shape.
  void matmul(const MatmulShape& shape, const void* source, const void* weights, void* destination);
  // The same for fp32 batches of matrices, [batch][rows][columns] with any strides, times
  // `scale`: one primitive serves every size with the same unit strides and scale.
  void floatMatmul(const dnnl::memory::desc& source, const dnnl::memory::desc& weights,
                   const dnnl::memory::desc& destination, const float* sourceData,
                   const float* weightsData, float* destinationData, float scale);
  // Softmax of each of `rows` rows of `columns` floats, in place.
  void softmax(float* values, long rows, long columns);
  // Exact (erf) GELU in place over `count` floats.
  void gelu(float* values, long count);

  // The layout oneDNN's int8 kernel wants for [inputs × outputs] weights, the same for every
  // number of rows; and plain int8 weights of outputs [first, first + count), [count][inputs],
  // rearranged into their place in `packed` (of that layout's size). `first` and `count` are
  // multiples of the layout's output block (at most 64), or first + count is `outputs`.
  const dnnl::memory::desc& packedWeights(long inputs, long outputs);
  void packInto(const int8_t* weights, long inputs, long outputs, long first, long count,
                int8_t* packed);

 private:
  OneDnn();
  dnnl::engine engine_;
  dnnl::stream stream_;
  struct Matmul {
    dnnl::matmul primitive;
    dnnl::memory source, weights, destination;  // pointed at each call's buffers
  };
  std::map<std::vector<int64_t>, Matmul> matmuls_;
  std::map<std::pair<int, float>, dnnl::matmul> floatMatmuls_;  // by unit strides and scale
  std::map<long, dnnl::eltwise_forward> gelus_;
  std::map<std::pair<long, long>, dnnl::softmax_forward> softmaxes_;
  std::map<std::pair<long, long>, dnnl::memory::desc> packings_;
};

// Where weight (input, output) lies in a layout of packedWeights().
long packedOffset(const dnnl::memory::desc& layout, long input, long output);

MatmulShape describeMatmul(dnnl::memory::desc source, dnnl::memory::desc weights,
                           dnnl::memory::desc destination);

}  // namespace earshot::kernels
