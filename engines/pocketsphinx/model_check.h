// Checks of the model's files that the speech engine does not make before it reads them, or
// makes only by exiting or crashing, or by waiting for ever: every file is there and is a
// regular file (a FIFO would keep the engine waiting), the acoustic model's phone
// definitions are whole and consistent, the language model has its header, the dictionary
// spells its words in the model's phones, and the files the package installed still match the
// package's own checksums. Decoder::load owns one ModelCheck; only its thread may call it.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/pocketsphinx/decoder.h"

namespace earshot::pocketsphinx {

// The package that installs the model.
inline constexpr const char* kModelPackage = "pocketsphinx-en-us";

// The package's list of its files' MD5 sums ("HASH  path" lines), as dpkg-query shows it;
// empty when there is no such package or no dpkg.
std::string packageChecksums(const char* package);

// The phone names of a binary phone definition file ("mdef") whose counts agree with its size
// and whose tables refer only to entries that exist; nothing when the file is not such a file.
std::optional<std::vector<std::string>> readPhoneSet(const std::string& mdefPath);

// Whether the file starts as a binary trie language model with plausible counts.
bool languageModelHeaderSound(const std::string& path);

// Whether every line of the dictionary text is "word phone..." in `phones` (blank lines
// aside), and there is at least one.
bool dictionarySound(std::string_view text, const std::vector<std::string>& phones);

// The MD5 sum of the file in lower-case hex, or nothing when it cannot be read. Read in small
// chunks: a sum adds no memory however large the file.
std::optional<std::string> fileMd5(const std::string& path);
// The MD5 sum of bytes already read.
std::string md5(std::string_view bytes);

struct FileSum {
  std::string path;
  std::optional<std::string> md5;  // nothing when the file could not be read
};

// False when a file of `files` is listed in `checksums` ("HASH  path" lines with the path
// relative to /) with another sum, or could not be read. A file not listed, or an empty list,
// passes.
bool matchesChecksums(const std::vector<FileSum>& files, const std::string& checksums);

class ModelCheck {
 public:
  // Makes the quick structural checks at once. Only when they pass, starts the checksums (the
  // list from `checksums`, called on a thread of its own) and the dictionary's check on threads
  // of their own, beside the engine's loading. May throw std::system_error when no thread can
  // be had.
  ModelCheck(const ModelFiles& files, std::function<std::string()> checksums);
  ModelCheck(const ModelCheck&) = delete;
  ModelCheck& operator=(const ModelCheck&) = delete;

  // Whether the engine may read the files: what it would crash or exit on is sound.
  bool structureSound() const { return structureSound_; }
  // Waits for the checks running beside loading; true when every check passed. Call once.
  bool passed();

 private:
  bool structureSound_ = false;
  std::vector<std::future<bool>> running_;
};

}  // namespace earshot::pocketsphinx
