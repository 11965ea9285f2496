// Reads a file from start to end in 64 KiB pieces, so that even a large model file costs no
// more memory than one piece. Pure function; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace earshot::pocketsphinx {

// Calls `take` with each piece in order; false when the file cannot be opened or read.
bool readFileInChunks(const std::string& path, const std::function<void(std::string_view)>& take);

}  // namespace earshot::pocketsphinx
