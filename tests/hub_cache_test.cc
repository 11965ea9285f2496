/*
 * Checks how environment variables become hub settings, which names and folders count as models,
 * and how a model is found in a cache folder on disk. The settings are made through a lookup
 * function, so the cases hand in their own variables from a map. The cache tests build real
 * folders and links under a temporary folder, point settings_.cacheFolder there, and then compare
 * what the lookups return with the snapshot paths that were built.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engines/hub/cache.h"
#include "engines/hub/settings.h"

namespace earshot::hub {
namespace {

namespace fs = std::filesystem;

// The process id in the folder's name keeps test processes that run side by side apart. Within one
// process TearDown removes the folder, so the next test starts from an empty one.
class HubCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hub-cache-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    settings_.cacheFolder = (dir_ / "hub").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The parent folders come first because an ofstream does not create them. The stream is a
  // temporary that closes at the end of its statement, so the text is in the file before the
  // caller goes on. An existing file is replaced.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A model as the hub's tools leave it: blobs, relative links in the snapshot, refs/main.
  fs::path addModel(const std::string& folder, const std::string& commit,
                    const std::vector<std::string>& names) {
    fs::path root = fs::path(settings_.cacheFolder) / folder;
    fs::path snapshot = root / "snapshots" / commit;
    fs::create_directories(snapshot);
    for (const std::string& name : names) {
      write(root / "blobs" / ("etag-" + name), name);
      // The target is resolved from the folder that holds the link, so two steps up from
      // snapshots/<commit> reach the model's root and its blobs. An existing link makes
      // create_symlink throw: the same name cannot be added twice to one commit.
      fs::create_symlink("../../blobs/etag-" + name, snapshot / name);
    }
    // A further call for the same folder overwrites main, which then names the commit added last.
    write(root / "refs" / "main", commit);
    return snapshot;
  }

  fs::path dir_;
  HubSettings settings_;
  // The flag marks a file the model cannot do without.
  const std::vector<ModelFile> files_ = {
      {"config.json", true}, {"model.safetensors", true}, {"tokenizer.json", false}};
};

const std::string kCommit = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
const std::string kOtherCommit = "911407f4214e0e1d82085af863093ec0b66f9cd6";

// For the cache, HF_HUB_CACHE wins over HF_HOME, that over XDG_CACHE_HOME, and HOME comes last; an
// empty variable counts as unset. Trailing slashes are dropped from the endpoint. A timeout that
// is zero, negative or not a whole number falls back to 10 seconds, and one too large for an
// integer is capped at 86400 like any other overlong one.
TEST(HubSettingsTest, TheEnvironmentAsTheHubsToolsReadIt) {
  using Variables = std::map<std::string, std::string>;
  struct Case {
    Variables variables;
    std::string endpoint, cache;
    bool offline;
    long metadataTimeout, downloadTimeout;
  };
  const std::string hf = "https://huggingface.co";
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, hf, "/home/u/.cache/huggingface/hub", false, 10, 10},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}}, hf, "/x/huggingface/hub", false, 10, 10},
      {{{"HF_HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, hf, "/h/hub", false, 10, 10},
      {{{"HF_HOME", "/h"}, {"HF_HUB_CACHE", "/c"}}, hf, "/c", false, 10, 10},
      {{{"HF_HOME", ""}, {"HOME", "/u"}}, hf, "/u/.cache/huggingface/hub", false, 10, 10},
      {{{"HF_ENDPOINT", "http://127.0.0.1:8080//"}, {"HF_HUB_CACHE", "/c"}},
       "http://127.0.0.1:8080",
       "/c",
       false,
       10,
       10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_OFFLINE", "1"}}, hf, "/c", true, 10, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_OFFLINE", "True"}}, hf, "/c", true, 10, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_OFFLINE", "on"}}, hf, "/c", true, 10, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_OFFLINE", "0"}}, hf, "/c", false, 10, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_OFFLINE", "no"}}, hf, "/c", false, 10, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_ETAG_TIMEOUT", "30"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "300"}},
       hf,
       "/c",
       false,
       30,
       300},
      // libcurl refuses timeouts beyond about 24 days: a longer one waits a day.
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_ETAG_TIMEOUT", "1500000000"}}, hf, "/c", false, 86400, 10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_ETAG_TIMEOUT", "99999999999999999999999"}},
       hf,
       "/c",
       false,
       86400,
       10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_ETAG_TIMEOUT", "0"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "-5"}},
       hf,
       "/c",
       false,
       10,
       10},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HUB_ETAG_TIMEOUT", "2.5"}}, hf, "/c", false, 10, 10},
  };
  for (const Case& c : cases) {
    // Like getenv, the lookup gives nullptr for an unset variable. The pointers stay good during
    // the call because the strings belong to `cases`.
    HubSettings settings = hubSettingsFrom([&](const char* name) {
      auto found = c.variables.find(name);
      return found == c.variables.end() ? nullptr : found->second.c_str();
    });
    // The map is sorted by name, so this shows the last one, such as HF_HUB_OFFLINE=on rather than
    // HF_HUB_CACHE=/c. A case needs at least one variable, as rbegin() of an empty map must not be
    // dereferenced.
    std::string shown = c.variables.rbegin()->first + "=" + c.variables.rbegin()->second;
    EXPECT_EQ(settings.endpoint, c.endpoint) << shown;
    EXPECT_EQ(settings.cacheFolder, c.cache) << shown;
    EXPECT_EQ(settings.offline, c.offline) << shown;
    EXPECT_EQ(settings.metadataTimeoutSeconds, c.metadataTimeout) << shown;
    EXPECT_EQ(settings.downloadTimeoutSeconds, c.downloadTimeout) << shown;
  }
}

// HF_TOKEN wins over the file named by HF_TOKEN_PATH, and that over the file `token` in HF_HOME.
// The files end in a newline that the token must not keep. With no token file, as directly in
// dir_, the token is empty.
TEST_F(HubCacheTest, TheTokenFromTheVariableElseFromTheTokenFile) {
  write(dir_ / "home" / "token", "hf_from_file\n");
  write(dir_ / "elsewhere", "hf_from_path\n");
  std::string home = (dir_ / "home").string();
  std::string path = (dir_ / "elsewhere").string();
  using Variables = std::map<std::string, std::string>;
  const std::vector<std::pair<Variables, std::string>> cases = {
      {{{"HF_HOME", home}}, "hf_from_file"},
      {{{"HF_HOME", home}, {"HF_TOKEN", "hf_given"}}, "hf_given"},
      {{{"HF_HOME", home}, {"HF_TOKEN_PATH", path}}, "hf_from_path"},
      {{{"HF_HOME", dir_.string()}}, ""},
  };
  for (const auto& [variables, token] : cases) {
    HubSettings settings = hubSettingsFrom([&](const char* name) {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(hubToken(settings), token);
  }
  // The file is read when the token is wanted, not when the settings are made.
  std::string later = (dir_ / "later").string();
  HubSettings settings = hubSettingsFrom(
      [&](const char* name) { return std::string(name) == "HF_HOME" ? later.c_str() : nullptr; });
  write(dir_ / "later" / "token", "hf_written_later\n");
  EXPECT_EQ(hubToken(settings), "hf_written_later");
}

TEST(HubNamesTest, OnlyNamesTheHubCouldHaveBecomePaths) {
  for (const char* name :
       {"openai/whisper-tiny", "openai/whisper-base.en", "gpt2", "Org_1/model.v2-final"}) {
    EXPECT_TRUE(isHubModelName(name)) << name;
  }
  // The double hyphen stands for the slash in cache folder names, so org--x/name would become
  // models--org--x--name, no longer readable in one way.
  for (const char* name : {"", "/", "openai/", "/whisper", "a/b/c", "../x", "a/..", "a/.b",
                           "org--x/name", "a/b-", "a b/c", "a/b\n", "org/na\\me"}) {
    EXPECT_FALSE(isHubModelName(name)) << name;
  }
}

TEST_F(HubCacheTest, AFolderIsToldFromAHubName) {
  fs::create_directories(dir_ / "openai" / "whisper-tiny");
  fs::path before = fs::current_path();
  // Relative names are looked up from the working folder, which belongs to the whole process; it
  // is put back before TearDown deletes dir_.
  fs::current_path(dir_);
  // A leading / or ./ marks a folder even when nothing is there: dir_/model is made further down.
  EXPECT_TRUE(isModelFolder("/no/such/folder"));
  EXPECT_TRUE(isModelFolder("./model"));
  EXPECT_TRUE(isModelFolder("openai/whisper-tiny"));  // a folder that is there wins
  EXPECT_FALSE(isModelFolder("openai/whisper-base.en"));
  fs::current_path(before);

  fs::path folder = dir_ / "model";
  write(folder / "config.json", "{}");
  EXPECT_EQ(checkModelFolder(folder.string(), files_),
            "the model folder " + folder.string() + " has no model.safetensors");
  // An empty file is enough, since the check asks for presence and not for content.
  write(folder / "model.safetensors", "");
  EXPECT_EQ(checkModelFolder(folder.string(), files_), std::nullopt);  // tokenizer.json optional
  EXPECT_EQ(checkModelFolder((folder / "config.json").string(), files_),
            "no model folder " + (folder / "config.json").string());
}

TEST_F(HubCacheTest, AModelIsFoundWhereMainNamesAWholeSnapshot) {
  fs::path tiny =
      addModel("models--openai--whisper-tiny", kCommit, {"config.json", "model.safetensors"});
  EXPECT_EQ(findCachedModel(settings_, "openai/whisper-tiny", files_), tiny.string());

  // main names a commit whose snapshot lacks the weights, or a commit not there at all.
  addModel("models--openai--whisper-base", kCommit, {"config.json", "model.safetensors"});
  // main now names this incomplete snapshot. The whole one under kCommit is still there but must
  // not be used in its place.
  addModel("models--openai--whisper-base", kOtherCommit, {"config.json"});
  EXPECT_EQ(findCachedModel(settings_, "openai/whisper-base", files_), std::nullopt);
  // A link whose blob is gone is no file.
  addModel("models--openai--whisper-small", kCommit, {"config.json", "model.safetensors"});
  // The link stays in the snapshot and now points nowhere.
  fs::remove(fs::path(settings_.cacheFolder) / "models--openai--whisper-small" / "blobs" /
             "etag-model.safetensors");
  EXPECT_EQ(findCachedModel(settings_, "openai/whisper-small", files_), std::nullopt);
  addModel("models--gpt2", kCommit, {"config.json", "model.safetensors"});
  // Followed from the snapshots folder, this text would lead to dir_/etc, outside the cache.
  write(fs::path(settings_.cacheFolder) / "models--gpt2" / "refs" / "main", "../../../etc");
  EXPECT_EQ(findCachedModel(settings_, "gpt2", files_), std::nullopt);
  EXPECT_EQ(findCachedModel(settings_, "../models--openai--whisper-tiny", files_), std::nullopt);

  fs::path baseEn = addModel("models--openai--whisper-base.en", kOtherCommit,
                             {"config.json", "model.safetensors"});
  fs::create_directories(fs::path(settings_.cacheFolder) / ".locks" / "models--x--y");
  fs::create_directories(fs::path(settings_.cacheFolder) / "datasets--x--y");
  // Of the five models in the cache, base, small and gpt2 fail as above, which leaves two. Lock
  // and dataset folders are passed over.
  std::vector<CachedModel> models = listCachedModels(settings_, files_);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(models.size(), 2u);
  // The list is in order of name, not of creation: tiny was added first.
  EXPECT_EQ(models[0].name, "openai/whisper-base.en");
  EXPECT_EQ(models[0].folder, baseEn.string());
  EXPECT_EQ(models[1].name, "openai/whisper-tiny");
  EXPECT_EQ(models[1].folder, tiny.string());

  // A cache folder that does not exist gives an empty list, not an error.
  settings_.cacheFolder = (dir_ / "none").string();
  EXPECT_TRUE(listCachedModels(settings_, files_).empty());
}

}  // namespace
}  // namespace earshot::hub
