#include "engines/hub/download.h"

#include <errno.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "engines/hub/http.h"

namespace earshot::hub {
namespace {

namespace fs = std::filesystem;

// What the hub says of one file at one commit.
struct RemoteFile {
  const ModelFile* file = nullptr;
  std::string commit{};
  std::string etag{};
  std::uint64_t size = 0;
  std::string downloadUrl{};
  // How much of it the progress counted as on disk when the download began.
  std::uint64_t counted = 0;
};

// A metadata answer: the file, or that the hub lacks it, or why neither is known.
struct Lookup {
  std::optional<RemoteFile> remote{};
  bool missing = false;  // the hub has no such file
  std::string failure{};
};

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An ETag becomes a file name: only letters, digits, '-' and '_' are let through.
bool isSafeEtag(const std::string& etag) {
  return !etag.empty() && etag.size() <= 128 && std::all_of(etag.begin(), etag.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// W/"abc" and "abc" are both abc.
std::string normalisedEtag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// "https://host:port" of an address.
std::string originOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

bool samePlace(const std::string& a, const std::string& b) {
  return originOf(a) == originOf(b);
}

class Downloader {
 public:
  Downloader(const HubSettings& settings, const std::string& repo, ProgressReporter& progress)
      : settings_(settings), repo_(repo), progress_(progress) {}

  DownloadResult run(const std::vector<ModelFile>& files);

 private:
  Lookup lookUp(const ModelFile& file, const std::string& revision, bool repoKnown);
  // Why the hub gave no file; `missing` when it says the file is not there.
  std::string failureOf(const HttpResponse& response, const ModelFile& file, bool missing);
  std::optional<std::string> fetch(const RemoteFile& remote);
  std::optional<std::string> receive(const RemoteFile& remote, int fd, std::uint64_t have);
  std::optional<std::string> link(const RemoteFile& remote, const std::string& snapshot);
  std::optional<std::string> writeMainRef(const std::string& commit);
  void tagCacheFolder();
  std::string blobPath(const std::string& etag) const {
    return repoFolder(settings_, repo_) + "/blobs/" + etag;
  }
  std::string cannotWrite(const std::string& path, int error) const;
  DownloadResult cached(const std::vector<ModelFile>& files, const std::string& why);

  // A copy: its token is filled in from the token file once the network is to be used.
  HubSettings settings_;
  const std::string& repo_;
  ProgressReporter& progress_;
  // Bytes of the files being downloaded that are on disk, .incomplete ones included.
  std::uint64_t onDisk_ = 0;
  bool waitNoted_ = false;
};

Lookup Downloader::lookUp(const ModelFile& file, const std::string& revision, bool repoKnown) {
  std::string url = settings_.endpoint + "/" + repo_ + "/resolve/" + revision + "/" + file.name;
  HttpResponse response;
  // A redirect within the hub (a renamed repository) is followed; one elsewhere (the large
  // files' storage) is where the file is downloaded from.
  for (int redirects = 0;; ++redirects) {
    response = httpHead(
        {.url = url, .token = settings_.token, .timeoutSeconds = settings_.metadataTimeoutSeconds});
    std::string location = response.header("location");
    bool redirect = response.status >= 300 && response.status <= 399 && !location.empty();
    if (!redirect || !location.starts_with('/') || redirects == 5) break;
    url = originOf(url) + location;
  }
  if (response.status == 0) {
    return {.failure = "the model hub at " + settings_.endpoint + " cannot be reached for " +
                       repo_ + " (" + response.failure + ")"};
  }
  bool redirect = response.status >= 300 && response.status <= 399;
  if (response.status > 299 && !redirect) {
    bool missing =
        response.header("x-error-code") == "EntryNotFound" || (repoKnown && response.status == 404);
    return {.missing = missing, .failure = failureOf(response, file, missing)};
  }
  RemoteFile remote{.file = &file, .commit = response.header("x-repo-commit")};
  std::string linkedEtag = response.header("x-linked-etag");
  remote.etag = normalisedEtag(linkedEtag.empty() ? response.header("etag") : linkedEtag);
  std::string linkedSize = response.header("x-linked-size");
  std::optional<std::uint64_t> size =
      number(!linkedSize.empty() || redirect ? linkedSize : response.header("content-length"));
  remote.downloadUrl = redirect ? response.header("location") : url;
  if (remote.downloadUrl.starts_with('/')) remote.downloadUrl = originOf(url) + remote.downloadUrl;
  if (!isLowerHex(remote.commit, 40) || !isSafeEtag(remote.etag) || !size ||
      remote.downloadUrl.empty()) {
    return {.failure = settings_.endpoint +
                       " does not answer as a model hub does (no commit, ETag or size for " +
                       repo_ + "/" + file.name + "); check HF_ENDPOINT"};
  }
  remote.size = *size;
  return {.remote = remote};
}

std::string Downloader::failureOf(const HttpResponse& response, const ModelFile& file,
                                  bool missing) {
  std::string status = " (HTTP " + std::to_string(response.status) + ")";
  std::string code = response.header("x-error-code");
  if (code == "GatedRepo") {
    return repo_ + " is gated: accept its terms on the hub and set HF_TOKEN" + status;
  }
  if (missing) {
    return repo_ + " on the hub has no " + file.name + status;
  }
  if (response.status == 401 || response.status == 403 || response.status == 404) {
    std::string hint = settings_.token.empty() ? "; a private model needs HF_TOKEN" : "";
    return "the model hub at " + settings_.endpoint + " has no model " + repo_ +
           " that it lets this machine read" + status + hint;
  }
  return "the model hub at " + settings_.endpoint + " answered HTTP " +
         std::to_string(response.status) + " for " + repo_ + "/" + file.name;
}

std::string Downloader::cannotWrite(const std::string& path, int error) const {
  if (error == ENOSPC || error == EDQUOT) {
    return "no space left on the disk for " + repo_ + " in " + settings_.cacheFolder;
  }
  return "cannot write " + path + ": " + std::strerror(error);
}

bool writeAll(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

std::string hexDigest(sha256_ctx& hash) {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&hash, sizeof digest, digest);
  std::string hex;
  for (std::uint8_t byte : digest) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Feeds the first `length` bytes of the file into `hash`; false when they cannot be read.
bool hashFile(int fd, std::uint64_t length, sha256_ctx& hash) {
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < length;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
    ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    sha256_update(&hash, static_cast<std::size_t>(got),
                  reinterpret_cast<std::uint8_t*>(buffer.data()));
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Downloads the file into its blob under the file's lock; nothing when it is there.
std::optional<std::string> Downloader::fetch(const RemoteFile& remote) {
  std::string blob = blobPath(remote.etag);
  std::string lockPath = lockFolder(settings_, repo_) + "/" + remote.etag + ".lock";
  Descriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664));
  if (lock.get() < 0) return cannotWrite(lockPath, errno);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!waitNoted_) progress_.note("waiting for another download of " + repo_ + " to end");
    waitNoted_ = true;
    while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  std::string incomplete = blob + ".incomplete";
  std::error_code error;
  if (fs::is_regular_file(blob, error)) {  // another download finished it meanwhile
    onDisk_ += remote.size - remote.counted;
    progress_.advance(onDisk_);
    return std::nullopt;
  }

  Descriptor fd(open(incomplete.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return cannotWrite(incomplete, errno);
  struct stat status {};
  fstat(fd.get(), &status);
  auto have = static_cast<std::uint64_t>(status.st_size);
  if (have > remote.size) {
    if (ftruncate(fd.get(), 0) != 0) return cannotWrite(incomplete, errno);
    have = 0;
  }
  onDisk_ = onDisk_ - remote.counted + have;
  if (std::optional<std::string> failure = receive(remote, fd.get(), have)) return failure;
  if (fdatasync(fd.get()) != 0) return cannotWrite(incomplete, errno);
  if (rename(incomplete.c_str(), blob.c_str()) != 0) return cannotWrite(blob, errno);
  return std::nullopt;
}

// Brings the .incomplete file from `have` bytes to the whole file and checks it; what went
// wrong otherwise. A file that cannot become whole (wrong size or checksum) is removed, one
// that broke off is kept for the next try.
std::optional<std::string> Downloader::receive(const RemoteFile& remote, int fd,
                                               std::uint64_t have) {
  std::string incomplete = blobPath(remote.etag) + ".incomplete";
  std::string what = repo_ + "/" + remote.file->name;
  bool checksum = isLowerHex(remote.etag, 64);
  sha256_ctx hash;
  sha256_init(&hash);
  if (checksum && !hashFile(fd, have, hash)) return cannotWrite(incomplete, errno);

  int writeError = 0;
  bool first = true;
  bool tooLong = false;
  HttpResponse response;
  if (have < remote.size) {
    response = httpGet(
        {.url = remote.downloadUrl,
         .token = samePlace(remote.downloadUrl, settings_.endpoint) ? settings_.token : "",
         .timeoutSeconds = settings_.downloadTimeoutSeconds},
        have, [&](long status, std::span<const char> bytes) {
          // A server that ignores the range sends the whole file again.
          if (first && have > 0 && status != 206) {
            if (ftruncate(fd, 0) != 0) {
              writeError = errno;
              return false;
            }
            onDisk_ -= have;
            have = 0;
            sha256_init(&hash);
          }
          first = false;
          if (have + bytes.size() > remote.size) {
            tooLong = true;
            return false;
          }
          if (!writeAll(fd, bytes)) {
            writeError = errno;
            return false;
          }
          if (checksum) {
            sha256_update(&hash, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
          }
          have += bytes.size();
          onDisk_ += bytes.size();
          progress_.advance(onDisk_);
          return true;
        });
  }
  if (writeError != 0) return cannotWrite(incomplete, writeError);
  bool answered = response.status >= 200 && response.status <= 299;
  if (tooLong || (answered && have < remote.size)) {
    unlink(incomplete.c_str());
    return what + " did not come with the size the hub gave (" + std::to_string(remote.size) +
           " bytes); nothing of it is kept";
  }
  if (response.status == 416) unlink(incomplete.c_str());  // what is here cannot be resumed
  if (have < remote.size) {
    std::string reason =
        response.status == 0 ? response.failure : "HTTP " + std::to_string(response.status);
    if (have == 0) return "cannot download " + what + " from " + settings_.endpoint + ": " + reason;
    return "the download of " + what + " broke off after " + megabytes(have) + " MB of " +
           megabytes(remote.size) + " MB (" + reason + "); it resumes from there next time";
  }
  if (checksum) {
    std::string digest = hexDigest(hash);
    if (digest != remote.etag) {
      unlink(incomplete.c_str());
      return what + " does not match the hub's SHA-256 checksum (it has " + digest.substr(0, 12) +
             "…, the hub says " + remote.etag.substr(0, 12) + "…); it was deleted";
    }
  }
  return std::nullopt;
}

// snapshots/COMMIT/FILE becomes a relative link to ../../blobs/ETAG, replacing whatever was
// there in one step.
std::optional<std::string> Downloader::link(const RemoteFile& remote, const std::string& snapshot) {
  fs::path pointer = fs::path(snapshot) / remote.file->name;
  std::string target = "../../blobs/" + remote.etag;
  for (char c : remote.file->name) {
    if (c == '/') target = "../" + target;
  }
  std::error_code error;
  fs::create_directories(pointer.parent_path(), error);
  if (error) return cannotWrite(pointer.parent_path(), error.value());
  std::string temporary = pointer.string() + ".link-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0 ||
      rename(temporary.c_str(), pointer.c_str()) != 0) {
    int failure = errno;
    unlink(temporary.c_str());
    return cannotWrite(pointer, failure);
  }
  return std::nullopt;
}

std::optional<std::string> Downloader::writeMainRef(const std::string& commit) {
  std::string refs = repoFolder(settings_, repo_) + "/refs";
  std::string temporary = refs + "/main." + std::to_string(getpid()) + ".tmp";
  std::error_code error;
  fs::create_directories(refs, error);
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << commit;  // no line feed, as the hub's tools write it
    out.flush();
    if (!out) {
      int failure = errno;
      unlink(temporary.c_str());
      return cannotWrite(temporary, failure);
    }
  }
  if (rename(temporary.c_str(), (refs + "/main").c_str()) != 0) {
    int failure = errno;
    unlink(temporary.c_str());
    return cannotWrite(refs + "/main", failure);
  }
  return std::nullopt;
}

// Backup tools skip a folder that holds this tag (https://bford.info/cachedir/).
void Downloader::tagCacheFolder() {
  std::string tag = settings_.cacheFolder + "/CACHEDIR.TAG";
  std::error_code error;
  if (fs::exists(tag, error)) return;
  std::ofstream(tag) << "Signature: 8a477f597d28d172789f06886806bc55\n"
                        "# This file is a cache directory tag created by earshot for the model "
                        "hub's cache.\n"
                        "# For information about cache directory tags, see:\n"
                        "#\thttps://bford.info/cachedir/\n";
}

DownloadResult Downloader::cached(const std::vector<ModelFile>& files, const std::string& why) {
  if (std::optional<std::string> folder = findCachedModel(settings_, repo_, files)) {
    return {.folder = *folder};
  }
  return {.failure = why};
}

DownloadResult Downloader::run(const std::vector<ModelFile>& files) {
  if (!isHubModelName(repo_)) {
    return {.failure =
                "\"" + repo_ + "\" is not a model name of the hub, such as openai/whisper-tiny"};
  }
  if (settings_.offline) {
    return cached(files, repo_ + " is not in the cache at " + settings_.cacheFolder +
                             ", and HF_HUB_OFFLINE keeps earshot off the network");
  }
  if (files.empty()) return {.failure = "no files to download"};
  settings_.token = hubToken(settings_);
  // The first file's answer says which commit main names; the others are asked at that commit,
  // so that every file comes from the same one.
  Lookup first = lookUp(files.front(), "main", false);
  // When the hub cannot say (no network, an error of its own, or no longer this model), a
  // cached copy is used as it is.
  if (!first.remote) {
    DownloadResult result = cached(files, first.failure);
    if (result.ok()) progress_.note(first.failure + "; the cached copy is used");
    return result;
  }
  std::string commit = first.remote->commit;
  std::string snapshot = snapshotFolder(settings_, repo_, commit);

  // An optional file that the commit lacks is marked under .no_exist/COMMIT/, as the hub's
  // tools mark it, and not asked for again.
  fs::path absent = fs::path(repoFolder(settings_, repo_)) / ".no_exist" / commit;
  std::vector<RemoteFile> wanted;
  for (const ModelFile& file : files) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(snapshot) / file.name, error)) continue;
    if (!file.required && fs::exists(absent / file.name, error)) continue;
    Lookup lookup = &file == &files.front() ? first : lookUp(file, commit, true);
    if (lookup.missing && !file.required) {
      fs::create_directories((absent / file.name).parent_path(), error);
      std::ofstream marker(absent / file.name);  // empty: its name says it all
      continue;
    }
    if (!lookup.remote) return {.failure = lookup.failure};
    wanted.push_back(*lookup.remote);
  }

  for (const std::string& folder :
       {repoFolder(settings_, repo_) + "/blobs", snapshot, lockFolder(settings_, repo_)}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return {.failure = cannotWrite(folder, error.value())};
  }
  tagCacheFolder();

  std::uint64_t total = 0;
  for (RemoteFile& remote : wanted) {
    std::error_code error;
    if (fs::is_regular_file(blobPath(remote.etag), error)) continue;
    total += remote.size;
    std::uintmax_t partial = fs::file_size(blobPath(remote.etag) + ".incomplete", error);
    if (!error) remote.counted = std::min<std::uint64_t>(partial, remote.size);
    onDisk_ += remote.counted;
  }
  if (total > 0) progress_.begin(repo_, onDisk_, total);
  for (const RemoteFile& remote : wanted) {
    std::error_code error;
    bool present = fs::is_regular_file(blobPath(remote.etag), error);
    std::optional<std::string> failure = present ? std::nullopt : fetch(remote);
    if (!failure) failure = link(remote, snapshot);
    if (failure) {
      if (total > 0) progress_.end();
      return {.failure = *failure};
    }
  }
  if (total > 0) progress_.end();
  if (std::optional<std::string> failure = writeMainRef(commit)) return {.failure = *failure};
  return {.folder = snapshot};
}

}  // namespace

DownloadResult downloadModel(const HubSettings& settings, const std::string& repo,
                             const std::vector<ModelFile>& files, ProgressReporter& progress) {
  return Downloader(settings, repo, progress).run(files);
}

}  // namespace earshot::hub
