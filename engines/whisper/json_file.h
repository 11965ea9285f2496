// Reads one of a model folder's JSON files into a parsed value, with the failure as a line of
// text naming the file: missing, not a regular file, too large, or not JSON. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace earshot::whisper {

// The bytes of a regular file of at most `maxBytes`; nothing, with `error` set, otherwise.
std::optional<std::string> readModelFile(const std::filesystem::path& path, std::size_t maxBytes,
                                         std::string& error);

std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           std::string& error);

}  // namespace earshot::whisper
