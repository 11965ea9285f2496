// A safetensors file mapped read-only: its header is checked against the file's size when it
// is opened, and each tensor is handed out as floats (F32 in place, F16 and BF16 converted)
// with its shape checked. Owned by the model's loader, one thread; the mapping ends with the
// object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace earshot::whisper {

class SafetensorsFile {
 public:
  // Null with `error` set when the file cannot be read or its header does not describe it.
  static std::unique_ptr<SafetensorsFile> open(const std::string& path, std::string* error);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  bool has(const std::string& name) const { return tensors_.count(name) > 0; }
  // Hands the tensor `name`, when its shape is `shape`, to `use` as floats (in place when they
  // are F32, else converted; valid during the call); else false with `error` set. The
  // tensor's pages are given back to the system afterwards.
  bool read(const std::string& name, const std::vector<int64_t>& shape,
            const std::function<void(const float*)>& use, std::string* error);
  // Writes rows [first, first + count) of the tensor `name` (its first dimension; `shape` as
  // for read()) into `rows` as floats, and gives back the pages that held only them: a large
  // tensor read row block by row block is never resident whole. False with `error` set when
  // the tensor or those rows are not there.
  bool readRows(const std::string& name, const std::vector<int64_t>& shape, int64_t first,
                int64_t count, float* rows, std::string* error);

 private:
  enum class Type { f32, f16, bf16 };
  struct Tensor {
    Type type;
    std::vector<int64_t> shape;
    uint64_t begin;  // from the start of the file
    uint64_t end;
  };
  SafetensorsFile(const std::string& path, void* mapping, uint64_t size)
      : path_(path), mapping_(mapping), size_(size) {}
  bool parseHeader(std::string* error);
  const Tensor* find(const std::string& name, const std::vector<int64_t>& shape,
                     std::string* error) const;
  // Converts `count` values of `type` at `data` into floats.
  static void convert(Type type, const unsigned char* data, size_t count, float* out);
  // Gives back the pages that lie wholly within the file's bytes [begin, end).
  void release(uint64_t begin, uint64_t end);

  std::string path_;
  void* mapping_;
  uint64_t size_;
  std::map<std::string, Tensor> tensors_;
};

}  // namespace earshot::whisper
