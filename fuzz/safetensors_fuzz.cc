// Fuzzes the safetensors reader on files of any content: opening must either fail with an
// error or give a file whose tensors "a" and "b", when the header declares them with the shape
// asked for, can be read in full without reading outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engines/whisper/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("safetensors", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  std::string error;
  auto file =
      earshot::whisper::SafetensorsFile::open("/proc/self/fd/" + std::to_string(fd), &error);
  close(fd);
  if (!file) {
    if (error.empty()) abort();
    return 0;
  }
  // Every value is touched, so that ASan sees a read past the file.
  volatile float sink = 0;
  for (const char* name : {"a", "b"}) {
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{2}, {2, 3}, {}}) {
      size_t count = 1;
      for (int64_t d : shape) count *= d;
      error.clear();
      bool read = file->read(
          name, shape,
          [&](const float* values) {
            for (size_t i = 0; i < count; ++i) sink = sink + values[i];
          },
          &error);
      if (!read && error.empty()) abort();
    }
  }
  return 0;
}
