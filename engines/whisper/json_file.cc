/*
 * Loads a model's file as bytes or as parsed JSON, reporting failure by an empty result and a line
 * in error that starts with the path. readJsonFile() goes through readModelFile(), so both share
 * the checks on kind and size, made before any content is read.
 */
#include "engines/whisper/json_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace earshot::whisper {

std::optional<std::string> readModelFile(const std::filesystem::path& path, std::size_t maxBytes,
                                         std::string& error) {
  std::error_code code;
  // This form reports through code and does not throw; it follows links, so a link to a regular
  // file is accepted.
  auto status = std::filesystem::status(path, code);
  if (code || !std::filesystem::exists(status)) {
    error = path.string() + ": missing";
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = path.string() + ": not a regular file";
    return std::nullopt;
  }
  auto size = std::filesystem::file_size(path, code);
  if (code || size > maxBytes) {
    error = path.string() + ": larger than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // The iterators read the buffer directly and do not set the stream's end flag, so this catches a
  // file that did not open.
  if (!file.good() && !file.eof()) {
    error = path.string() + ": cannot be read";
    return std::nullopt;
  }
  return bytes;
}

std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           std::string& error) {
  std::optional<std::string> bytes = readModelFile(path, maxBytes, error);
  if (!bytes) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) {
    error = path.string() + ": not valid JSON";
    return std::nullopt;
  }
  return value;
}

}  // namespace earshot::whisper
