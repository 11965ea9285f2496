/*
 * Maps a file of named tensors into memory and serves their values as floats. Opening it parses
 * the header into a table of byte ranges, each checked against the file's size, and the reading
 * methods depend on that table instead of checking ranges against the file again. A read looks the
 * tensor up by name and exact shape, converts it where its type or alignment requires, then lets
 * the system drop the pages it touched. Dropped pages are loaded from the file again if they are
 * read later.
 */
#include "engines/whisper/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace earshot::whisper {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

float fromHalf(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000 | (mantissa << 13);
  } else if (exponent != 0) {
    // Moves the exponent from a bias of 15 to one of 127, a difference of 112: 0x3c00 (1.0) has
    // exponent 15, which becomes 127, giving 0x3f800000.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Each shift towards the implicit leading bit costs one exponent step. The smallest value,
    // mantissa 1, shifts ten times to exponent 103, which is 2^−24.
    exponent = 113;
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

std::unique_ptr<SafetensorsFile> SafetensorsFile::open(const std::string& path,
                                                       std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat status;
  // The first 8 bytes hold the header's length, and parseHeader() subtracts 8 from the size, so a
  // shorter file must stop here.
  if (fstat(fd, &status) != 0 || status.st_size < 8) {
    ::close(fd);
    *error = path + ": too short for a safetensors file";
    return nullptr;
  }
  uint64_t size = static_cast<uint64_t>(status.st_size);
  // The mapping outlives the descriptor, which can be closed at once whether or not mmap
  // succeeded.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // From here the object owns the mapping, so a failed header check unmaps it through the
  // destructor.
  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile(path, mapping, size));
  if (!file->parseHeader(error)) return nullptr;
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  munmap(mapping_, size_);
}

bool SafetensorsFile::parseHeader(std::string* error) {
  const auto* bytes = static_cast<const unsigned char*>(mapping_);
  uint64_t headerSize = 0;
  // The length is little-endian; starting from the last byte builds it the same way on any host.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | bytes[i];
  // Compared by subtraction because 8 + headerSize could wrap around for a huge length.
  if (headerSize > size_ - 8) {
    *error = path_ + ": the header runs past the end of the file (truncated?)";
    return false;
  }
  auto header = nlohmann::json::parse(bytes + 8, bytes + 8 + headerSize, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    *error = path_ + ": the header is not a JSON object";
    return false;
  }
  const uint64_t dataStart = 8 + headerSize;
  const uint64_t dataSize = size_ - dataStart;
  for (auto item = header.begin(); item != header.end(); ++item) {
    const std::string& name = item.key();
    const nlohmann::json& entry = item.value();
    if (name == "__metadata__") continue;
    auto bad = [&](const std::string& what) {
      *error = path_ + ": tensor " + name + ": " + what;
      return false;
    };
    // The const operator[] below requires its key to exist, so presence is checked first.
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
        !entry.contains("data_offsets"))
      return bad("needs dtype, shape and data_offsets");
    const auto& dtype = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offsets = entry["data_offsets"];
    Tensor tensor;
    int width;
    if (dtype == "F32") {
      tensor.type = Type::f32, width = 4;
    } else if (dtype == "F16") {
      tensor.type = Type::f16, width = 2;
    } else if (dtype == "BF16") {
      tensor.type = Type::bf16, width = 2;
    } else {
      return bad("type " + dtype.dump() + " is not F32, F16 or BF16");
    }
    if (!shape.is_array() || !offsets.is_array() || offsets.size() != 2 ||
        !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      return bad("bad shape or data_offsets");
    // Starting at 1 makes an empty shape a single value; a zero dimension gives a tensor with no
    // bytes.
    uint64_t count = 1;
    for (const auto& dim : shape) {
      if (!dim.is_number_unsigned() || dim.get<uint64_t>() > (uint64_t{1} << 32))
        return bad("bad shape");
      count *= dim.get<uint64_t>();
      if (count > (uint64_t{1} << 40)) return bad("bad shape");
      tensor.shape.push_back(dim.get<int64_t>());
    }
    uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
    // The order check also keeps end − begin from wrapping in the size comparison that follows,
    // where an F16 tensor of shape [2,3] must span 12 bytes.
    if (begin > end || end > dataSize)
      return bad("its data runs past the end of the file (truncated?)");
    if (end - begin != count * width) return bad("its data does not match its shape");
    // Header offsets count from the end of the header: with a 100-byte header, offset 0 is stored
    // as byte 108.
    tensor.begin = dataStart + begin;
    tensor.end = dataStart + end;
    tensors_[name] = std::move(tensor);
  }
  return true;
}

// The result points into tensors_, which does not change after opening, so it stays valid as long
// as the object does.
const SafetensorsFile::Tensor* SafetensorsFile::find(const std::string& name,
                                                     const std::vector<int64_t>& shape,
                                                     std::string* error) const {
  auto found = tensors_.find(name);
  if (found == tensors_.end()) {
    *error = path_ + ": no tensor " + name;
    return nullptr;
  }
  const Tensor& tensor = found->second;
  if (tensor.shape != shape) {
    *error = path_ + ": tensor " + name + " has the shape " + shapeText(tensor.shape) + ", not " +
             shapeText(shape);
    return nullptr;
  }
  return &tensor;
}

void SafetensorsFile::convert(Type type, const unsigned char* data, size_t count, float* out) {
  if (type == Type::f32) {
    std::memcpy(out, data, 4 * count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint16_t half;
    std::memcpy(&half, data + 2 * i, 2);
    // BF16 is the upper half of an F32, so the shift alone converts it: 0x3f80 becomes 0x3f800000,
    // which is 1.0.
    uint32_t bits = static_cast<uint32_t>(half) << 16;
    if (type == Type::f16) {
      out[i] = fromHalf(half);
    } else {
      std::memcpy(&out[i], &bits, 4);
    }
  }
}

void SafetensorsFile::release(uint64_t begin, uint64_t end) {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Rounds inwards so that neighbouring tensors keep the pages they share with this range. With
  // 4096-byte pages, [5000, 13000) gives [8192, 12288). A range inside one page, such as [5000,
  // 6000), gives to below from, and nothing is released.
  uint64_t from = (begin + page - 1) / page * page, to = end / page * page;
  if (to > from) madvise(static_cast<char*>(mapping_) + from, to - from, MADV_DONTNEED);
}

bool SafetensorsFile::read(const std::string& name, const std::vector<int64_t>& shape,
                           const std::function<void(const float*)>& use, std::string* error) {
  const Tensor* tensor = find(name, shape, error);
  if (!tensor) return false;
  const auto* data = static_cast<const unsigned char*>(mapping_) + tensor->begin;
  const size_t count = (tensor->end - tensor->begin) / (tensor->type == Type::f32 ? 4 : 2);
  // The header's length need not leave the data on a float boundary, so even F32 values are copied
  // when they are misaligned.
  if (tensor->type == Type::f32 && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    use(reinterpret_cast<const float*>(data));
  } else {
    std::vector<float> floats(count);
    convert(tensor->type, data, count, floats.data());
    use(floats.data());
  }
  // The floats are used: the file's pages for them are no longer needed.
  release(tensor->begin, tensor->end);
  return true;
}

bool SafetensorsFile::readRows(const std::string& name, const std::vector<int64_t>& shape,
                               int64_t first, int64_t count, float* rows, std::string* error) {
  const Tensor* tensor = find(name, shape, error);
  if (!tensor) return false;
  if (shape.empty() || first < 0 || count < 0 || first + count > shape[0]) {
    *error = path_ + ": tensor " + name + " has no rows " + std::to_string(first) + " to " +
             std::to_string(first + count);
    return false;
  }
  // A row is the product of the dimensions after the first, or 1 for a one-dimensional tensor. In
  // an F16 tensor of shape [1000,384], row 10 starts 10 · 384 · 2 = 7680 bytes in.
  uint64_t rowValues = 1;
  for (size_t i = 1; i < shape.size(); ++i) rowValues *= static_cast<uint64_t>(shape[i]);
  const uint64_t width = tensor->type == Type::f32 ? 4 : 2;
  const uint64_t begin = tensor->begin + static_cast<uint64_t>(first) * rowValues * width;
  const uint64_t end = begin + static_cast<uint64_t>(count) * rowValues * width;
  convert(tensor->type, static_cast<const unsigned char*>(mapping_) + begin,
          static_cast<size_t>(count) * rowValues, rows);
  // A page straddling two row blocks lies wholly within neither, so neither call releases it.
  release(begin, end);
  return true;
}

}  // namespace earshot::whisper
