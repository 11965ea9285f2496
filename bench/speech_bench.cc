// Measures the recogniser on the speech fixtures, next to PocketSphinx's own command-line
// decoder on the same files and model: load time, word error rate, CPU time per second of
// audio and of silence, the delay of the final result after the end of the audio, and peak
// memory. Audio goes in as a microphone delivers it (48 kHz stereo float) unless
// --decoder-format asks for 16 kHz mono 16-bit.
//
//   speech_bench [--runs N] [--no-cli] [--decoder-format]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatch.h"
#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "recognition/audio_converter.h"
#include "recognition/engine_loader.h"
#include "recognition/utterance_decoder.h"
#include "speech/phrases.h"
#include "tests/speech_audio.h"

namespace {

using namespace earshot;
using testing::wordsOf;
using Clock = std::chrono::steady_clock;

// Runs the load measurement in forked children first, then decodes the fixtures in this process on
// one shared engine, then noise, and last runs the command-line decoder as a child process per
// file. Audio passes from fixture samples to capture buffers, through the converter, into an
// utterance decoder whose callback hands back the text. Both sides fill the same Figures record,
// one per run, which main reduces to a table. The load children must be forked before the engine
// is loaded here, or they would inherit its memory and no longer show a fresh process.
struct Fixture {
  std::string file;
  std::vector<std::string> words;
  std::vector<std::int16_t> samples;
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts the calling thread alone, so a figure taken with it holds only if the decoding happens on
// that thread; time spent waiting or in other processes is left out.
double threadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Takes its own copy, because sorting reorders it. An even count gives the upper of the two middle
// values: of 1, 2, 3, 4 it returns 3. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<Fixture> readFixtures() {
  std::vector<Fixture> fixtures;
  for (const testing::SpeechFixture& fixture : testing::speechFixtures()) {
    fixtures.push_back({fixture.file, fixture.words, testing::fixtureSamples(fixture.file)});
  }
  return fixtures;
}

// Set by main before the first measurement and read by captureBuffers. It changes earshot's input
// only; the command-line decoder reads the fixture files themselves.
bool decoderFormat = false;  // --decoder-format: feed 16 kHz mono 16-bit as it is

std::vector<std::shared_ptr<const AudioBuffer>> captureBuffers(
    const std::vector<std::int16_t>& samples) {
  return decoderFormat ? testing::monoBuffers(samples) : testing::stereoFloatBuffers(samples);
}

// The converted samples of `buffers`, as the recogniser's audio stream would hold them.
std::vector<std::int16_t> converted(
    const std::vector<std::shared_ptr<const AudioBuffer>>& buffers) {
  // A new converter for each call, so nothing carries over from one recording to the next. The
  // flush has to follow the last buffer, to add what the converter still holds to the end of the
  // samples.
  speech::AudioConverter converter;
  std::vector<std::int16_t> samples;
  for (const auto& buffer : buffers) converter.convert(*buffer, samples);
  converter.flush(samples);
  return samples;
}

const std::vector<speech::ContextPhrase> kNoPhrases;

// One run over the fixtures, for either decoder. The command-line side leaves the two delays at 0
// and earshot's side leaves loadSeconds at 0, since its load is measured apart in LoadTimes.
struct Figures {
  double loadSeconds = 0;
  double cpuPerAudioSecond = 0;
  double finalDelayLong = 0;  // after the end of the 10 s utterance
  double finalDelayMedian = 0;
  // Summed over the fixtures before any division, so a long fixture weighs more in the error rate
  // than a short one.
  std::size_t errors = 0, words = 0;
  long peakMegabytes = 0;
};

// Crosses the pipe from child to parent as raw bytes, so it must stay plain numbers: a string or
// pointer member would refer to the child's memory.
struct LoadTimes {
  double ready = 0;       // until a recogniser is returned
  double firstFinal = 0;  // until an empty request's final result arrives
};

// A fresh process's first recogniser, through the public entry point.
LoadTimes measureLoad() {
  int channel[2];
  if (pipe(channel) != 0) std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    LoadTimes times;
    std::unique_ptr<Queue> results = makeSerialQueue("results");
    Clock::time_point start = Clock::now();
    std::unique_ptr<Recognizer> recognizer =
        loadRecognizer({.model = kPocketSphinxModel}).recognizer;
    times.ready = seconds(Clock::now() - start);
    if (recognizer) {
      std::mutex mutex;
      std::condition_variable settled;
      bool done = false;
      std::unique_ptr<Utterance> utterance =
          recognizer->begin(*results, [&](const RecognitionResult& result) {
            // The callback is handed the results queue while this thread waits below, so `done` is
            // written and read under the mutex. The predicate on the wait also covers a final that
            // arrives before the wait begins.
            std::lock_guard lock(mutex);
            done = settles(result.kind);
            settled.notify_all();
          });
      utterance->end();
      std::unique_lock lock(mutex);
      settled.wait(lock, [&] { return done; });
      times.firstFinal = seconds(Clock::now() - start);
    }
    if (write(channel[1], &times, sizeof times) != sizeof times) _exit(1);
    // Leaves without running destructors or flushing stdio buffers copied from the parent, so
    // tearing down the recogniser is not part of the run. The exit code tells the parent whether
    // there was a recogniser.
    _exit(recognizer ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing makes the read return 0
  // instead of blocking for good.
  close(channel[1]);
  LoadTimes times;
  bool complete = read(channel[0], &times, sizeof times) == sizeof times;
  close(channel[0]);
  int status;
  waitpid(child, &status, 0);
  // A short read, a crash or a non-zero exit ends the whole bench, since zeros left in the record
  // would pass for a very fast load.
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "no recogniser\n");
    std::exit(1);
  }
  return times;
}

// Each fixture through a decoding on one decoder configured as the recogniser's, on this
// thread, so that its CPU time and the delay of its final result can be read exactly.
Figures measureEarshot(speech::Engine& engine, const std::vector<Fixture>& fixtures, bool print) {
  Figures figures;
  double cpu = 0, audio = 0;
  std::vector<double> delays;
  for (const Fixture& fixture : fixtures) {
    std::vector<std::shared_ptr<const AudioBuffer>> buffers = captureBuffers(fixture.samples);
    std::string finalText;
    speech::UtteranceDecoder decoding(engine, Mode::call, kNoPhrases,
                                      [&](RecognitionResult result) {
                                        if (result.kind == ResultKind::final)
                                          finalText = result.text;
                                      });
    // The capture buffers are already built, so making them costs nothing here, while the
    // conversion to the decoder's format is counted as part of the recogniser's work.
    double cpuStart = threadCpu();
    std::vector<std::int16_t> samples = converted(buffers);
    decoding.begin();
    decoding.append(samples.data(), samples.size());
    // Taken once the whole recording has been appended, so the delay covers decodeToEnd alone and
    // not decoding already done inside append.
    Clock::time_point end = Clock::now();
    decoding.decodeToEnd();
    double delay = seconds(Clock::now() - end);
    cpu += threadCpu() - cpuStart;
    audio += static_cast<double>(fixture.samples.size()) / speech::kSampleRate;
    delays.push_back(delay);
    if (fixture.file == "long.wav") figures.finalDelayLong = delay;
    figures.errors += testing::editDistance(fixture.words, wordsOf(finalText));
    figures.words += fixture.words.size();
    if (print) std::printf("  %-16s %s\n", fixture.file.c_str(), finalText.c_str());
  }
  figures.cpuPerAudioSecond = cpu / audio;
  figures.finalDelayMedian = median(delays);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is the high-water mark of the process so far, not of
  // this run, so it can only stay or grow from run to run.
  figures.peakMegabytes = usage.ru_maxrss / 1024;
  return figures;
}

// CPU time per second of a quiet room: 30 s of faint noise, about -60 dB full scale.
double measureSilence(speech::Engine& engine) {
  std::vector<std::int16_t> noise(30 * speech::kSampleRate);
  std::uint32_t state = 12345;
  for (std::int16_t& sample : noise) {
    // Unsigned arithmetic wraps at 32 bits and the seed is fixed, so every run hears the same
    // noise. The upper 16 bits modulo 61 give 0 to 60, shifted to -30 to 30; a peak of 30 in 32768
    // is about -61 dB.
    state = state * 1664525 + 1013904223;
    sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 61 - 30);
  }
  std::vector<std::shared_ptr<const AudioBuffer>> buffers = captureBuffers(noise);
  speech::UtteranceDecoder decoding(engine, Mode::call, kNoPhrases, [](RecognitionResult) {});
  double cpuStart = threadCpu();
  std::vector<std::int16_t> samples = converted(buffers);
  decoding.begin();
  decoding.append(samples.data(), samples.size());
  decoding.decodeToEnd();
  return (threadCpu() - cpuStart) / 30;
}

struct CliRun {
  std::string text;
  double wall = 0, cpu = 0;
  long peakMegabytes = 0;
};

CliRun runCli(const std::string& wav) {
  CliRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    // Standard output becomes the pipe, after which both original descriptors are spare. The child
    // must not keep them, or the pipe would have extra holders across the exec.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::string model = pocketsphinx::installedModel().acousticModel;
    execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", wav.c_str(), "-hmm",
           model.c_str(), "-lm", pocketsphinx::installedModel().languageModel.c_str(), "-dict",
           pocketsphinx::installedModel().dictionary.c_str(), "-logfn", "/dev/null",
           static_cast<char*>(nullptr));
    // Reached only if the exec fails; the parent then reads an empty text.
    _exit(127);
  }
  // The read loop ends when no write end is left open, so the parent's own copy has to go first.
  // Reading comes before waiting because a child with more output than the pipe holds would block
  // and never exit.
  close(out[1]);
  char chunk[4096];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0)
    run.text.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  int status;
  rusage usage;
  // Returns the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up all
  // those waited for so far.
  wait4(child, &status, 0, &usage);
  run.wall = seconds(Clock::now() - start);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  run.peakMegabytes = usage.ru_maxrss / 1024;
  return run;
}

Figures measureCli(const std::vector<Fixture>& fixtures, bool print) {
  Figures figures;
  // Its load: a run on a file of 0.1 s of silence.
  std::string silence = "/tmp/speech_bench_silence.wav";
  {
    // The header fields are written straight from memory, which gives WAV's byte order on a
    // little-endian machine. 0.1 s at 16000 samples of 2 bytes is 3200 bytes of data, and the RIFF
    // size is 36 + 3200 = 3236. The enclosing block closes the file, and so flushes it, before the
    // decoder opens it.
    std::ofstream file(silence, std::ios::binary);
    std::uint32_t data = 3200, riff = 36 + data, fmtSize = 16, rate = 16000, byteRate = 32000;
    std::uint16_t pcm = 1, channels = 1, align = 2, bits = 16;
    file.write("RIFF", 4).write(reinterpret_cast<char*>(&riff), 4).write("WAVEfmt ", 8);
    file.write(reinterpret_cast<char*>(&fmtSize), 4).write(reinterpret_cast<char*>(&pcm), 2);
    file.write(reinterpret_cast<char*>(&channels), 2).write(reinterpret_cast<char*>(&rate), 4);
    file.write(reinterpret_cast<char*>(&byteRate), 4).write(reinterpret_cast<char*>(&align), 2);
    file.write(reinterpret_cast<char*>(&bits), 2).write("data", 4);
    file.write(reinterpret_cast<char*>(&data), 4);
    file.write(std::string(data, '\0').data(), data);
  }
  CliRun empty = runCli(silence);
  figures.loadSeconds = empty.wall;
  figures.peakMegabytes = empty.peakMegabytes;
  double cpu = 0, audio = 0;
  for (const Fixture& fixture : fixtures) {
    CliRun run = runCli(testing::kSpeechFixtures + fixture.file);
    // Each file starts a new process that loads the model again, so the silent run's CPU time is
    // taken off: 1.5 s against 0.4 s counts as 1.1 s. The floor at 0 keeps timing jitter from
    // giving a negative cost.
    cpu += std::max(0.0, run.cpu - empty.cpu);
    audio += static_cast<double>(fixture.samples.size()) / speech::kSampleRate;
    figures.peakMegabytes = std::max(figures.peakMegabytes, run.peakMegabytes);
    figures.errors += testing::editDistance(fixture.words, wordsOf(run.text));
    figures.words += fixture.words.size();
    std::string text = run.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (print) std::printf("  %-16s %s\n", fixture.file.c_str(), text.c_str());
  }
  figures.cpuPerAudioSecond = cpu / audio;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool cli = true;
  for (int i = 1; i < argc; ++i) {
    // At least one run, because the table reads the first and last entries of the results; a value
    // that is no number becomes 0 and then 1. A trailing --runs without a value is ignored.
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--no-cli")) cli = false;
    if (!std::strcmp(argv[i], "--decoder-format")) decoderFormat = true;
  }
  std::vector<double> ready, firstFinal;
  for (int run = 0; run < runs; ++run) {
    LoadTimes times = measureLoad();
    ready.push_back(times.ready);
    firstFinal.push_back(times.firstFinal);
  }

  std::vector<Fixture> fixtures = readFixtures();
  std::unique_ptr<pocketsphinx::PocketSphinxEngine> engine =
      pocketsphinx::PocketSphinxEngine::load();
  std::string failure;
  if (!engine || !engine->finishLoading(failure)) return 1;
  std::printf("earshot, final texts:\n");
  std::vector<Figures> ours;
  // All runs share one loaded engine, so load time stays out of these figures. Only the first run
  // prints its texts.
  for (int run = 0; run < runs; ++run) ours.push_back(measureEarshot(*engine, fixtures, run == 0));
  std::vector<double> silence;
  for (int run = 0; run < runs; ++run) silence.push_back(measureSilence(*engine));
  std::vector<Figures> theirs;
  if (cli) {
    std::printf("pocketsphinx_continuous, texts:\n");
    for (int run = 0; run < runs; ++run) theirs.push_back(measureCli(fixtures, run == 0));
  }

  // Picks one field out of each run by member pointer and takes its median. It accepts double
  // fields only, so the peak memory is read directly below.
  auto column = [](const std::vector<Figures>& figures, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : figures) values.push_back(f.*field);
    return median(values);
  };
  // Errors per hundred reference words: 3 errors in 60 words give 5.0.
  auto rate = [](const Figures& f) {
    return 100.0 * static_cast<double>(f.errors) / static_cast<double>(f.words);
  };
  std::printf("\n%zu fixtures, %d runs; medians\n", fixtures.size(), runs);
  // The targets are text to read the figures against; nothing compares them, and the exit status
  // does not depend on them.
  std::printf("%-44s %12s %12s %12s\n", "figure", "earshot", "cli", "target");
  std::printf("%-44s %9.0f ms %9.0f ms %12s\n", "load: until a recogniser is ready",
              median(ready) * 1e3, cli ? column(theirs, &Figures::loadSeconds) * 1e3 : 0.0,
              "<= 150 ms");
  std::printf("%-44s %9.0f ms %12s\n", "load: until the first final result",
              median(firstFinal) * 1e3, "");
  // The rate comes from the first run, the one whose texts were printed, not from a median.
  // Without the command-line decoder `theirs` is empty, so its columns show 0 and it must not be
  // indexed.
  std::printf("%-44s %10.1f %% %10.1f %% %12s\n", "word error rate", rate(ours[0]),
              cli ? rate(theirs[0]) : 0.0, "<= cli");
  std::printf("%-44s %10.3f s %10.3f s %12s\n", "CPU per second of audio, with partials",
              column(ours, &Figures::cpuPerAudioSecond),
              cli ? column(theirs, &Figures::cpuPerAudioSecond) : 0.0, "<= 0.10 s");
  std::printf("%-44s %10.3f s %12s %12s\n", "CPU per second of silence (-60 dB noise)",
              median(silence), "", "<= 0.02 s");
  std::printf("%-44s %9.1f ms %12s %12s\n", "final after the end of audio, 11 s utterance",
              column(ours, &Figures::finalDelayLong) * 1e3, "-", "<= 100 ms");
  std::printf("%-44s %9.1f ms %12s\n", "final after the end of audio, median",
              column(ours, &Figures::finalDelayMedian) * 1e3, "-");
  // The last run holds earshot's highest mark, as the process peak never falls, and it includes
  // the fixtures held in memory. The other column is the largest of the first run's separate
  // processes.
  std::printf("%-44s %9ld MB %9ld MB %12s\n", "peak memory (RSS)", ours.back().peakMegabytes,
              cli ? theirs[0].peakMegabytes : 0L, "<= 120 MB");
  return 0;
}
