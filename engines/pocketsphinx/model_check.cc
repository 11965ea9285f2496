#include "engines/pocketsphinx/model_check.h"

#include <fcntl.h>
#include <nettle/md5.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "engines/pocketsphinx/dictionary_file.h"
#include "engines/pocketsphinx/file_chunks.h"

namespace earshot::pocketsphinx {
namespace {

// The acoustic model's files the engine needs, and one of the mixture weights' two forms. The
// noise words ("noisedict") are only compared with the package's sum: the engine loads as well
// without them or with an empty file, and then knows silence alone as a filler.
constexpr const char* kAcousticFiles[] = {"mdef", "means", "variances", "transition_matrices",
                                          "feat.params"};
constexpr const char* kMixtureWeights[] = {"sendump", "mixture_weights"};

// Every file the engine may open in the acoustic model's directory: the optional ones it opens
// just to see whether they are there. A FIFO or a device among them would keep it (or a
// checksum) waiting for ever.
constexpr const char* kEngineFiles[] = {
    "mdef",    "means",           "variances", "transition_matrices", "feat.params",
    "sendump", "mixture_weights", "noisedict", "feature_transform",   "senmgau"};

// False when one of kEngineFiles is there but is not a regular file.
bool onlyRegularFiles(const std::string& acousticModel) {
  for (const char* name : kEngineFiles) {
    struct stat info;
    std::string path = acousticModel + "/" + name;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return false;
  }
  return true;
}

bool nonEmptyFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
         access(path.c_str(), R_OK) == 0;
}

// The file's bytes, mapped for reading; unmapped on destruction.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* data =
          mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        madvise(data, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
        data_ = {static_cast<const char*>(data), static_cast<std::size_t>(info.st_size)};
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (!data_.empty()) munmap(const_cast<char*>(data_.data()), data_.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
};

// Reads little-endian fields of a binary file in order; `ok` turns false at the first read
// beyond its end.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  std::int32_t int32() { return read<std::int32_t>(); }
  std::int16_t int16() { return read<std::int16_t>(); }
  std::uint16_t uint16() { return read<std::uint16_t>(); }
  std::string_view bytes(std::size_t count) {
    if (count > data_.size() - pos_) ok = false;
    if (!ok) return {};
    std::string_view result = data_.substr(pos_, count);
    pos_ += count;
    return result;
  }
  std::size_t position() const { return pos_; }
  bool ok = true;

 private:
  template <typename T>
  T read() {
    std::string_view raw = bytes(sizeof(T));
    T value{};
    if (ok) std::memcpy(&value, raw.data(), sizeof(T));
    return value;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// What separates a dictionary line's fields. Tested directly: find_first_of calls memchr for each
// of the dictionary's millions of characters.
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string hex(const std::uint8_t* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

void addBytes(md5_ctx& context, std::string_view bytes) {
  md5_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::string digestOf(md5_ctx& context) {
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&context, MD5_DIGEST_SIZE, digest);
  return hex(digest, MD5_DIGEST_SIZE);
}

// "HASH  usr/share/..." lines, by absolute path.
std::unordered_map<std::string, std::string> parseChecksums(const std::string& list) {
  std::unordered_map<std::string, std::string> sums;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t space = line.find(' ');
    std::size_t name = line.find_first_not_of(' ', space);
    if (space != 32 || name == std::string::npos) continue;
    sums["/" + line.substr(name)] = line.substr(0, space);
  }
  return sums;
}

}  // namespace

std::optional<std::vector<std::string>> readPhoneSet(const std::string& mdefPath) {
  MappedFile file(mdefPath);
  std::string_view data = file.data();
  Fields in(data);
  if (in.bytes(4) != "BMDF" || in.int32() != 1) return std::nullopt;
  std::int32_t descriptionSize = in.int32();
  if (!in.ok || descriptionSize < 0) return std::nullopt;
  in.bytes(static_cast<std::size_t>(descriptionSize));
  std::int32_t ciPhones = in.int32(), phones = in.int32(), emitStates = in.int32();
  std::int32_t ciSenones = in.int32(), senones = in.int32(), transitionMatrices = in.int32();
  std::int32_t senoneSequences = in.int32(), contextPhones = in.int32(), treeNodes = in.int32();
  std::int32_t silence = in.int32();
  if (!in.ok || ciPhones < 1 || phones < ciPhones || emitStates < 1 || emitStates > 16 ||
      ciSenones < 1 || senones < ciSenones || transitionMatrices < 1 || senoneSequences < 1 ||
      contextPhones != 3 || treeNodes < 0 || silence < 0 || silence >= ciPhones) {
    return std::nullopt;
  }

  std::vector<std::string> names;
  for (std::int32_t i = 0; i < ciPhones; ++i) {
    std::size_t start = in.position();
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos || end == start) return std::nullopt;
    names.emplace_back(in.bytes(end + 1 - start).substr(0, end - start));
  }
  in.bytes((4 - in.position() % 4) % 4);

  // A node of the context tree leads to `count` nodes further down, or at the leaves to a phone.
  for (std::int32_t i = 0; i < treeNodes && in.ok; ++i) {
    std::int16_t context = in.int16(), count = in.int16();
    std::int32_t target = in.int32();
    bool leaf = count == 0;
    if (context < -1 || context >= ciPhones ||
        (leaf ? target < -1 || target >= phones
              : count < 0 || target < 0 || target > treeNodes - count)) {
      return std::nullopt;
    }
  }
  for (std::int32_t i = 0; i < phones && in.ok; ++i) {
    std::int32_t sequence = in.int32(), matrix = in.int32();
    in.bytes(4);
    if (sequence < 0 || sequence >= senoneSequences || matrix < 0 || matrix >= transitionMatrices) {
      return std::nullopt;
    }
  }
  // The senone sequences, preceded by their number of entries, end the file.
  std::size_t sequenceEntries = static_cast<std::size_t>(senoneSequences) * emitStates;
  if (static_cast<std::size_t>(in.int32()) != sequenceEntries) return std::nullopt;
  for (std::size_t i = 0; i < sequenceEntries && in.ok; ++i) {
    if (in.uint16() >= senones) return std::nullopt;
  }
  if (!in.ok || in.position() != data.size()) return std::nullopt;
  return names;
}

bool languageModelHeaderSound(const std::string& path) {
  static constexpr std::string_view kMagic = "Trie Language Model";
  MappedFile file(path);
  std::string_view data = file.data();
  if (!data.starts_with(kMagic)) return false;
  Fields fields(data.substr(kMagic.size()));
  int order = static_cast<std::uint8_t>(fields.bytes(1).front());
  if (!fields.ok || order < 1 || order > 6) return false;
  auto unigrams = static_cast<std::uint32_t>(fields.int32());
  for (int i = 1; i < order; ++i) {
    if (fields.int32() <= 0) return false;
  }
  if (!fields.ok || unigrams == 0) return false;

  // The file ends with the words, one NUL-terminated string per unigram, after their size in
  // bytes: a file cut anywhere has lost that end.
  if (data.back() != '\0') return false;
  std::size_t firstEnd = data.size() - 1;  // the NUL that ends the first word
  for (std::uint32_t word = 1; word < unigrams; ++word) {
    firstEnd = firstEnd == 0 ? std::string_view::npos : data.rfind('\0', firstEnd - 1);
    if (firstEnd == std::string_view::npos) return false;
  }
  // The first word's start is where the size before it matches.
  std::size_t header = kMagic.size() + 1 + 4 * static_cast<std::size_t>(order);
  for (std::size_t start = firstEnd; start > header + 4 && firstEnd - start < 1024; --start) {
    std::uint32_t size;
    std::memcpy(&size, data.data() + start - 4, sizeof size);
    if (size == data.size() - start) return true;
    if (data[start - 1] == '\0') return false;
  }
  return false;
}

bool dictionarySound(std::string_view text, const std::vector<std::string>& phones) {
  std::unordered_set<std::string_view> known(phones.begin(), phones.end());
  std::size_t entries = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first field is the word, at the start of the line; the others are its phones.
    std::size_t fields = 0;
    for (std::size_t at = 0; at < line.size();) {
      if (isBlank(line[at])) {
        ++at;
        continue;
      }
      std::size_t start = at;
      while (at < line.size() && !isBlank(line[at])) ++at;
      if (fields == 0 ? start != 0 : !known.contains(line.substr(start, at - start))) return false;
      ++fields;
    }
    if (fields == 1) return false;
    if (fields > 1) ++entries;
  }
  return entries > 0;
}

std::string packageChecksums(const char* package) {
  // dpkg-query is dpkg's interface for what it knows about a package; its database is not.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string name = package;
  char* argv[] = {const_cast<char*>("dpkg-query"), const_cast<char*>("--control-show"), name.data(),
                  const_cast<char*>("md5sums"), nullptr};
  char* envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t child = -1;
  bool started = posix_spawn(&child, "/usr/bin/dpkg-query", &actions, nullptr, argv, envp) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string list;
  char chunk[4096];
  ssize_t got;
  while (started && (got = read(out[0], chunk, sizeof chunk)) > 0) list.append(chunk, got);
  close(out[0]);
  int status = 0;
  if (started &&
      (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return "";
  }
  return list;
}

std::optional<std::string> fileMd5(const std::string& path) {
  md5_ctx context;
  md5_init(&context);
  if (!readFileInChunks(path, [&](std::string_view chunk) { addBytes(context, chunk); })) {
    return std::nullopt;
  }
  return digestOf(context);
}

std::string md5(std::string_view bytes) {
  md5_ctx context;
  md5_init(&context);
  addBytes(context, bytes);
  return digestOf(context);
}

bool matchesChecksums(const std::vector<FileSum>& files, const std::string& checksums) {
  std::unordered_map<std::string, std::string> sums = parseChecksums(checksums);
  for (const FileSum& file : files) {
    auto listed = sums.find(file.path);
    if (listed != sums.end() && file.md5 != listed->second) return false;
  }
  return true;
}

ModelCheck::ModelCheck(const ModelFiles& files, std::function<std::string()> checksums) {
  std::vector<std::string> acoustic;
  for (const char* name : kAcousticFiles) acoustic.push_back(files.acousticModel + "/" + name);
  bool weights = false;
  for (const char* name : kMixtureWeights) {
    std::string path = files.acousticModel + "/" + name;
    if (!nonEmptyFile(path)) continue;
    acoustic.push_back(path);
    weights = true;
  }
  bool present = weights && onlyRegularFiles(files.acousticModel) &&
                 nonEmptyFile(files.languageModel) && nonEmptyFile(files.dictionary);
  for (const std::string& path : acoustic) present = present && nonEmptyFile(path);
  if (!present || !languageModelHeaderSound(files.languageModel)) return;
  std::optional<std::vector<std::string>> phones = readPhoneSet(acoustic.front());
  if (!phones) return;
  structureSound_ = true;
  std::string noise = files.acousticModel + "/noisedict";
  if (access(noise.c_str(), R_OK) == 0) acoustic.push_back(noise);

  // The sums start only now, so that a model broken in structure is refused at once. Each
  // thread sums its files while the list is fetched. The language model is the largest file
  // by far and its sum takes longest: it starts first and runs alone.
  std::shared_future<std::string> list = std::async(std::launch::async, checksums).share();
  running_.push_back(std::async(std::launch::async, [list, path = files.languageModel] {
    std::optional<std::string> sum = fileMd5(path);
    return matchesChecksums({{path, sum}}, list.get());
  }));
  // The dictionary's bytes, read once, serve both its check and its sum.
  running_.push_back(
      std::async(std::launch::async, [list, path = files.dictionary, phones = *phones] {
        std::optional<std::string> text = readDictionaryFile(path);
        return text && dictionarySound(*text, phones) &&
               matchesChecksums({{path, md5(*text)}}, list.get());
      }));
  running_.push_back(std::async(std::launch::async, [list, acoustic] {
    std::vector<FileSum> sums;
    for (const std::string& path : acoustic) sums.push_back({path, fileMd5(path)});
    return matchesChecksums(sums, list.get());
  }));
}

bool ModelCheck::passed() {
  bool all = structureSound_;
  for (std::future<bool>& check : running_) all = check.get() && all;
  return all;
}

}  // namespace earshot::pocketsphinx
