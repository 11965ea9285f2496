// The recogniser's accuracy on lists of recordings ("path<TAB>reference words" per line, as
// bench/hearing.py writes them), each file on a fresh decoder as a host's run would start,
// beside PocketSphinx's own command-line decoder on the same files. The fast loop for tuning,
// and (with --tsv) the decoding half of `make bench`'s hearing phase.
//
//   hearing_bench [--cli] [--texts] [--call] [--tsv] LIST...
//
// --call: each file is heard as a call: an utterance ends once its text has not changed for
// 1.2 s of audio, and the next begins on the same decoder. Every settled text counts as a
// final, unless the recogniser judged it noise alone (for lists of noise alone, the figure is
// how many finals noise made).
// --cli: the engine's CLI beside it; its texts are kept in LIST.cli and reused.
// --tsv: instead of the table, one line per file for `make bench` to score:
// "path<TAB>CPU seconds<TAB>audio seconds" and a <TAB> and the text of each final.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "recognition/utterance_decoder.h"
#include "speech/phrases.h"
#include "tests/speech_audio.h"

namespace {

using namespace earshot;
using testing::wordsOf;

constexpr double kCallPauseSeconds = 1.2;

struct Item {
  std::string path;
  std::vector<std::string> words;
};

double threadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<Item> readList(const std::string& path) {
  std::vector<Item> items;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) tab = line.size();
    items.push_back({line.substr(0, tab), wordsOf(line.substr(std::min(tab + 1, line.size())))});
  }
  return items;
}

// A file that is not 16 kHz mono 16-bit PCM WAV ends the run: decoding nothing would pass for
// hearing nothing.
std::vector<std::int16_t> samplesOf(const std::string& path) {
  std::vector<std::int16_t> samples = testing::readWav(path);
  if (samples.empty()) {
    std::fprintf(stderr, "hearing_bench: %s is not 16 kHz mono 16-bit PCM WAV\n", path.c_str());
    std::exit(1);
  }
  return samples;
}

const std::vector<speech::ContextPhrase> kNoPhrases;

struct Heard {
  std::vector<std::string> finals;
  double cpu = 0;
};

// One file through utterance decoders on a fresh decoder. As in the listener, a settled text
// that is empty falls back on the last partial, unless the utterance was judged noise alone:
// then there is no final.
Heard hear(const std::vector<std::int16_t>& samples, bool call) {
  Heard heard;
  std::unique_ptr<pocketsphinx::PocketSphinxEngine> engine =
      pocketsphinx::PocketSphinxEngine::load();
  std::string failure;
  if (!engine || !engine->finishLoading(failure)) std::exit(1);
  std::vector<std::shared_ptr<const AudioBuffer>> buffers = testing::monoBuffers(samples);
  std::size_t next = 0;
  double start = threadCpu();
  while (next < buffers.size()) {
    std::string partial, settled;
    bool final = false;
    double position = 0, changedAt = 0;
    speech::UtteranceDecoder decoding(
        *engine, Mode::call, kNoPhrases, [&](RecognitionResult result) {
          if (result.kind == ResultKind::final || result.kind == ResultKind::noise) {
            final = true;
            if (result.kind == ResultKind::final)
              settled = result.text.empty() ? partial : result.text;
          } else if (result.kind != ResultKind::progress && result.text != partial) {
            partial = result.text;
            changedAt = position;
          }
        });
    decoding.begin();
    while (next < buffers.size() && !final) {
      const AudioBuffer& buffer = *buffers[next++];
      position += static_cast<double>(buffer.data.size()) / 2 / speech::kSampleRate;
      decoding.append(reinterpret_cast<const std::int16_t*>(buffer.data.data()),
                      buffer.data.size() / 2);
      if (call && !partial.empty() && position - changedAt >= kCallPauseSeconds) break;
    }
    if (!final) decoding.decodeToEnd();
    if (!settled.empty()) heard.finals.push_back(settled);
  }
  heard.cpu = threadCpu() - start;
  return heard;
}

std::string runCli(const std::string& wav) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    pocketsphinx::ModelFiles model = pocketsphinx::installedModel();
    execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", wav.c_str(), "-hmm",
           model.acousticModel.c_str(), "-lm", model.languageModel.c_str(), "-dict",
           model.dictionary.c_str(), "-logfn", "/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
  close(out[0]);
  int status;
  waitpid(child, &status, 0);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The CLI's texts of a list's files, from LIST.cli where a previous run left them.
std::map<std::string, std::string> cliTexts(const std::string& list,
                                            const std::vector<Item>& items) {
  std::map<std::string, std::string> texts;
  std::ifstream cached(list + ".cli");
  std::string line;
  while (std::getline(cached, line)) {
    std::size_t tab = line.find('\t');
    if (tab != std::string::npos) texts[line.substr(0, tab)] = line.substr(tab + 1);
  }
  bool added = false;
  for (const Item& item : items) {
    if (texts.contains(item.path)) continue;
    texts[item.path] = runCli(item.path);
    added = true;
  }
  if (added) {
    std::ofstream out(list + ".cli");
    for (const auto& [path, text] : texts) out << path << '\t' << text << '\n';
  }
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : " | ") + text;
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  bool cli = false, texts = false, call = false, tsv = false;
  std::vector<std::string> lists;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--cli")) {
      cli = true;
    } else if (!std::strcmp(argv[i], "--texts")) {
      texts = true;
    } else if (!std::strcmp(argv[i], "--call")) {
      call = true;
    } else if (!std::strcmp(argv[i], "--tsv")) {
      tsv = true;
    } else {
      lists.push_back(argv[i]);
    }
  }
  if (tsv) {
    for (const std::string& list : lists) {
      for (const Item& item : readList(list)) {
        std::vector<std::int16_t> samples = samplesOf(item.path);
        Heard heard = hear(samples, call);
        std::printf("%s\t%.4f\t%.3f", item.path.c_str(), heard.cpu,
                    static_cast<double>(samples.size()) / speech::kSampleRate);
        for (const std::string& text : heard.finals) std::printf("\t%s", text.c_str());
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    return 0;
  }
  std::printf("%-14s %5s %6s %9s %9s %9s %7s %7s\n", "list", "files", "words", "earshot", "cli",
              "ratio", "finals", "cpu/s");
  for (const std::string& list : lists) {
    std::vector<Item> items = readList(list);
    std::map<std::string, std::string> theirs;
    if (cli) theirs = cliTexts(list, items);
    std::size_t words = 0, ours = 0, cliErrors = 0, finals = 0;
    double cpu = 0, audio = 0;
    for (const Item& item : items) {
      std::vector<std::int16_t> samples = samplesOf(item.path);
      Heard heard = hear(samples, call);
      cpu += heard.cpu;
      audio += static_cast<double>(samples.size()) / speech::kSampleRate;
      finals += heard.finals.size();
      std::string text = joined(heard.finals);
      std::size_t errors = testing::editDistance(item.words, wordsOf(text));
      ours += errors;
      words += item.words.size();
      if (cli) cliErrors += testing::editDistance(item.words, wordsOf(theirs[item.path]));
      if (texts) {
        std::string name = item.path.substr(item.path.rfind('/') + 1);
        std::printf("  %-40s %2zu %s\n", name.c_str(), errors, text.c_str());
        if (cli) std::printf("  %-40s    cli: %s\n", "", theirs[item.path].c_str());
      }
    }
    std::string name = list.substr(list.rfind('/') + 1);
    double rate = words ? 100.0 * static_cast<double>(ours) / static_cast<double>(words) : 0;
    double cliRate =
        words ? 100.0 * static_cast<double>(cliErrors) / static_cast<double>(words) : 0;
    std::printf("%-14s %5zu %6zu %8.1f%% %8.1f%% %9.2f %7zu %7.3f\n", name.c_str(), items.size(),
                words, rate, cli ? cliRate : 0.0, cli && cliRate > 0 ? rate / cliRate : 0.0, finals,
                cpu / audio);
    std::fflush(stdout);
  }
  return 0;
}
