/*
 * Checks how the model checks judge phone definitions, a language model, a dictionary and checksum
 * lists, on the installed model and on damaged copies of it. The cases start from the real files,
 * so the tests need the model and its package on the machine. Damaged data goes to a scratch
 * directory that the fixture makes before a test and removes after it. The structure checks are
 * tried apart from the checksums, and ModelCheck, which joins the two, takes its checksum list
 * from a callable, so a test can supply its own.
 */
#include "engines/pocketsphinx/model_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace earshot::pocketsphinx {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  // Binary mode keeps the bytes as they are; a file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is in the file before a
  // check reads it. Old content is replaced.
  std::ofstream(path, std::ios::binary) << data;
}

class ModelCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("model-check-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ModelCheckTest, TheInstalledModelPasses) {
  ModelFiles files = installedModel();
  std::optional<std::vector<std::string>> phones = readPhoneSet(files.acousticModel + "/mdef");
  // An ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(phones);
  EXPECT_EQ(phones->size(), 42u);
  EXPECT_TRUE(languageModelHeaderSound(files.languageModel));
  ModelCheck check(files, [] { return packageChecksums(kModelPackage); });
  EXPECT_TRUE(check.structureSound());
  EXPECT_TRUE(check.passed());
}

// The engine loads without noise words or with an empty noisedict; only the package's sum, when
// there is one, tells an empty file from the one it installed.
TEST_F(ModelCheckTest, NoiseWordsMayBeEmptyOrMissing) {
  ModelFiles installed = installedModel();
  fs::path acoustic = dir_ / "en-us";
  fs::create_directories(acoustic);
  for (const fs::directory_entry& entry : fs::directory_iterator(installed.acousticModel)) {
    // Links stand in for the large model files, and one entry can be replaced without touching the
    // installed model.
    fs::create_symlink(entry.path(), acoustic / entry.path().filename());
  }
  ModelFiles files = {acoustic.string(), installed.languageModel, installed.dictionary};
  fs::path noise = acoustic / "noisedict";
  // One line of a checksum list: sum, two spaces, path without its leading slash. It pairs the
  // installed file's sum with the scratch path, so an empty file there can't match.
  std::string packageSum =
      *fileMd5(installed.acousticModel + "/noisedict") + "  " + noise.string().substr(1) + "\n";
  struct Case {
    const char* name;
    bool empty;  // else missing
    bool passesThePackageSum;
  };
  for (const Case& c : {Case{"empty", true, false}, Case{"missing", false, true}}) {
    // This must come before the write: it removes the link, while writing through the link would
    // empty the installed noisedict.
    fs::remove(noise);
    if (c.empty) writeAll(noise, "");
    ModelCheck unlisted(files, [] { return std::string(); });
    EXPECT_TRUE(unlisted.structureSound()) << c.name;
    EXPECT_TRUE(unlisted.passed()) << c.name;
    ModelCheck listed(files, [&] { return packageSum; });
    EXPECT_EQ(listed.passed(), c.passesThePackageSum) << c.name;
  }
}

// The phone definitions cut short, or with one index pointing past its table, are refused.
TEST_F(ModelCheckTest, DamagedPhoneDefinitionsAreRefused) {
  std::string mdef = readAll(installedModel().acousticModel + "/mdef");
  struct Case {
    const char* name;
    std::string data;
  };
  // Only the last byte changes, so the length stays right and can't be the reason for refusal.
  std::string outOfRange = mdef;
  // The last senone sequence entry: a senone id far beyond the model's 5126.
  outOfRange[outOfRange.size() - 1] = '\x7f';
  Case cases[] = {
      {"empty", ""},
      {"header only", mdef.substr(0, 1200)},
      {"one byte short", mdef.substr(0, mdef.size() - 1)},
      {"one byte long", mdef + "x"},
      {"senone out of range", outOfRange},
  };
  for (const Case& c : cases) {
    writeAll(dir_ / "mdef", c.data);
    EXPECT_FALSE(readPhoneSet(dir_ / "mdef")) << c.name;
  }
}

// The words at the end of the language model are what a cut loses first.
TEST_F(ModelCheckTest, CutLanguageModelsAreRefused) {
  std::string model = readAll(installedModel().languageModel);
  struct Case {
    const char* name;
    std::string data;
  };
  // The added zero byte is built with a count because a "\0" literal would append nothing. The
  // last case puts the 17-byte start of a text ARPA model in place of the first 20 bytes.
  Case cases[] = {
      {"header only", model.substr(0, 40)},
      {"half", model.substr(0, model.size() / 2)},
      {"last byte gone", model.substr(0, model.size() - 1)},
      {"last word gone", model.substr(0, model.size() - 11)},
      {"one byte more", model + std::string(1, '\0')},
      {"another format", "\\data\\\nngram 1=1\n" + model.substr(20)},
  };
  for (const Case& c : cases) {
    writeAll(dir_ / "lm.bin", c.data);
    EXPECT_FALSE(languageModelHeaderSound(dir_ / "lm.bin")) << c.name;
  }
}

TEST_F(ModelCheckTest, DictionaryForms) {
  std::vector<std::string> phones = {"AH", "B", "SIL"};
  struct Case {
    const char* text;
    bool sound;
  };
  // A sound text has at least one entry, and each entry is a word followed by known phones. Blank
  // lines and CRLF endings are accepted.
  Case cases[] = {
      {"a AH\nbob B AH B\n", true},
      {"a AH\r\n\n<s> SIL\n", true},
      {"", false},
      {"\n\n", false},
      {"a AH\nb XX\n", false},            // a phone the model lacks
      {"a\tAH \tB  \n \t\nb B\n", true},  // tabs, trailing and blank runs
      {"a AH\nlonely\n", false},
      {"a AH\nlonely \t\n", false},
      {"a AH\n AH B\n", false},  // no word
      {"\x89PNG\r\n\x1a\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dictionarySound(c.text, phones), c.sound) << c.text;
}

TEST_F(ModelCheckTest, ChecksumsOfListedFilesOnly) {
  writeAll(dir_ / "a", "abc");  // md5 900150983cd24fb0d6963f7d28e17f72
  writeAll(dir_ / "b", "other");
  std::string relative = (dir_ / "a").string().substr(1);
  std::string sums = "900150983cd24fb0d6963f7d28e17f72  " + relative + "\n";
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  // File b is not in the list, so its sum doesn't count.
  EXPECT_TRUE(matchesChecksums({{a, fileMd5(a)}, {b, fileMd5(b)}}, sums));
  EXPECT_TRUE(matchesChecksums({{a, md5("abc")}}, sums));
  // With an empty list there is nothing to compare, so even a bogus sum passes.
  EXPECT_TRUE(matchesChecksums({{a, "0"}}, ""));
  writeAll(dir_ / "a", "abd");
  EXPECT_FALSE(matchesChecksums({{a, fileMd5(a)}, {b, fileMd5(b)}}, sums));
  fs::remove(dir_ / "a");
  EXPECT_FALSE(fileMd5(a));
  // A listed file without a sum fails here, though ModelCheck accepts a missing noisedict.
  EXPECT_FALSE(matchesChecksums({{a, fileMd5(a)}}, sums));
}

// Read in chunks, a file sums as its bytes do whole, at and around the chunks' edges.
TEST_F(ModelCheckTest, FileSumsAcrossChunks) {
  std::string bytes;
  // The growing numbers keep chunks from being alike, so one skipped or read twice would change
  // the sum. The text must exceed the largest size below, 3 * 65536 + 11 = 196619.
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i * 7919) + ' ';
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3 * 65536 + 11}}) {
    writeAll(dir_ / "f", bytes.substr(0, size));
    EXPECT_EQ(fileMd5(dir_ / "f"), md5(bytes.substr(0, size))) << size;
  }
  // A known value anchors md5 itself; the loop only shows that the two functions agree.
  EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ModelCheckTest, ThePackageListsTheModelsFiles) {
  std::string list = packageChecksums(kModelPackage);
  EXPECT_NE(list.find("usr/share/pocketsphinx/model/en-us/en-us.lm.bin"), std::string::npos);
  // An unknown package gives the empty list, which leaves only the structure to judge by.
  EXPECT_EQ(packageChecksums("no-such-package-at-all"), "");
}

}  // namespace
}  // namespace earshot::pocketsphinx
