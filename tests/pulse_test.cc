// The PulseAudio microphone, the list of sources and microphone access against a real private
// server (tools/virtual-mic), whose microphone plays a ramp: every sample value differs from its
// neighbours, so the captured audio shows exactly whether anything was lost, repeated or reordered.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pulse/capture_sources.h"
#include "platform/pulse/microphone.h"
#include "platform/pulse/pulse_microphone.h"

namespace earshot {
namespace {

using namespace std::chrono_literals;

const std::string kSourceDir = EARSHOT_SOURCE_DIR;
constexpr std::uint32_t kNobody = 65534;

// tools/virtual-mic serving with --control, driven through its standard input. Closing that
// input (here, or by this process dying) stops the server and the feeder.
class VirtualMic {
 public:
  // On failure server_ stays empty, which is how startMic notices. Both pipes close on exec: if
  // the tool inherited the writing end of its own input, closing input_ would never give it an end
  // of file.
  explicit VirtualMic(std::vector<std::string> options) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    std::string tool = kSourceDir + "/tools/virtual-mic";
    std::vector<std::string> args = {"/usr/bin/python3", tool};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2 don't carry the close-on-exec flag, so exactly these two ends
      // reach the tool.
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if exec failed. _exit skips the exit handlers and the output buffers copied
      // from the test process, which would otherwise run or print twice.
      _exit(127);
    }
    // With the parent's copy of the writing end closed too, a tool that dies shows up in readLine
    // as an end of file instead of a full wait.
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    // The tool announces itself with a line such as "PULSE_SERVER=unix:/path", from which
    // "unix:/path" is kept. Nothing within 15 s, or any other line, leaves server_ empty.
    std::string line = readLine(15s);
    const std::string prefix = "PULSE_SERVER=";
    if (line.rfind(prefix, 0) == 0) server_ = line.substr(prefix.size());
  }

  ~VirtualMic() { shutDown(); }

  // "unix:/path", or empty when the server did not come up.
  const std::string& server() const { return server_; }

  // Sends one command line and returns the tool's one-line answer.
  std::string command(const std::string& line) {
    std::string text = line + "\n";
    // A failed write and a missing answer both give an empty string, so callers compare with "ok".
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return readLine(15s);
  }

  void shutDown() {
    // The input is closed first, because that is what tells the tool to stop. The members are
    // reset to -1 along the way, so a second call does nothing.
    if (input_ >= 0) close(input_);
    input_ = -1;
    // A failed fork leaves -1 here, and kill with -1 would signal every process this one is
    // allowed to signal.
    if (pid_ > 0) {
      // Up to 1000 looks 10 ms apart, about 10 s, give the tool time to stop its server before it
      // is killed.
      for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

 private:
  std::string readLine(std::chrono::milliseconds timeout) {
    // The limit holds for the whole line, not for each byte. When it passes, or the tool ends, the
    // text so far is returned.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char c;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      // The time left is checked before poll, since a negative timeout would make poll wait
      // without end.
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      // Reading byte by byte takes nothing past the newline, so no rest has to be kept for the
      // next call.
      if (read(output_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string server_;
};

struct MicFormat {
  std::uint32_t rate;
  std::uint32_t channels;
};

// Frame k of the ramp: channel c holds (1 + k % 30000) * (c odd ? -1 : 1); never 0.
std::int16_t rampSample(std::size_t frame, std::uint32_t channel) {
  // Frame 0 gives 1, frame 29999 gives 30000 and frame 30000 gives 1 again. The values fit 16 bits
  // with either sign, and without a 0 the ramp can be told from silence.
  int value = 1 + static_cast<int>(frame % 30000);
  return static_cast<std::int16_t>(channel % 2 == 1 ? -value : value);
}

// Writes a 16-bit PCM WAV file of `frames` ramp frames in the microphone's own format.
std::string writeRampWav(MicFormat format, std::size_t frames) {
  std::string path = testing::TempDir() + "ramp-" + std::to_string(format.rate) + "-" +
                     std::to_string(format.channels) + ".wav";
  std::vector<std::int16_t> samples;
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::uint32_t c = 0; c < format.channels; ++c) samples.push_back(rampSample(k, c));
  }
  // Both helpers copy the bytes as they lie in memory, which gives the order WAV needs only on a
  // little-endian machine.
  auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto le16 = [](std::uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  // The 36 counts the header bytes after the RIFF size field: 4 for "WAVE", 24 for the format
  // chunk and 8 for the data chunk's head. With 28800 stereo frames the data takes 115200 bytes
  // and the size field holds 115236.
  out << "RIFF" << le32(36 + dataBytes) << "WAVEfmt " << le32(16) << le16(1)
      << le16(static_cast<std::uint16_t>(format.channels)) << le32(format.rate)
      << le32(format.rate * format.channels * 2)
      << le16(static_cast<std::uint16_t>(format.channels * 2)) << le16(16) << "data"
      << le32(dataBytes);
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  // The stream closes as the function returns, so the file is complete before its path reaches the
  // tool.
  return path;
}

// Collects what the tap hands over, and checks each call against the rules of delivery.
class Recorder {
 public:
  // The handlers point back at this recorder, so it must outlive the microphone that holds them.
  CaptureHandlers handlers() {
    return {
        .format =
            [this](const AudioFormat& format) {
              // No waiter looks at the formats, so nothing is notified; the tests read them once
              // open has returned.
              std::lock_guard lock(mutex_);
              formats_.push_back(format);
            },
        .audio =
            [this](std::shared_ptr<const AudioBuffer> buffer) {
              std::lock_guard lock(mutex_);
              if (stopped_) ++callsAfterStop_;
              // Audio is expected on a thread of the capture's own, never on the one that created
              // the recorder.
              if (std::this_thread::get_id() == testThread_) ++callsOnTestThread_;
              buffers_.push_back(std::move(buffer));
              changed_.notify_all();
            },
        .change =
            [this](MicrophoneChange change) {
              std::lock_guard lock(mutex_);
              changes_.push_back(change);
              changed_.notify_all();
            },
    };
  }

  std::vector<AudioFormat> formats() {
    std::lock_guard lock(mutex_);
    return formats_;
  }

  std::vector<MicrophoneChange> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  bool waitForChanges(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return changes_.size() >= count; });
  }

  void markStopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  // The condition runs with mutex_ held, so it must not call the recorder's own methods: count()
  // inside it would lock the same mutex again. Tests take the count beforehand for that reason. A
  // timeout returns false.
  bool waitFor(
      const std::function<bool(const std::vector<std::shared_ptr<const AudioBuffer>>&)>& done,
      std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(buffers_); });
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }

  // Copies the pointers, not the audio; the buffers are const and can be read without the lock.
  std::vector<std::shared_ptr<const AudioBuffer>> buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }

  int callsAfterStop() {
    std::lock_guard lock(mutex_);
    return callsAfterStop_;
  }

  int callsOnTestThread() {
    std::lock_guard lock(mutex_);
    return callsOnTestThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<const AudioBuffer>> buffers_;
  std::vector<AudioFormat> formats_;
  std::vector<MicrophoneChange> changes_;
  bool stopped_ = false;
  int callsAfterStop_ = 0;
  int callsOnTestThread_ = 0;
  std::thread::id testThread_ = std::this_thread::get_id();
};

// The captured audio as 16-bit values, interleaved, from float32 or int16 buffers.
std::vector<int> samplesOf(const std::vector<std::shared_ptr<const AudioBuffer>>& buffers) {
  std::vector<int> samples;
  for (const auto& buffer : buffers) {
    if (buffer->format.sampleType == SampleType::int16) {
      const auto* values = reinterpret_cast<const std::int16_t*>(buffer->data.data());
      samples.insert(samples.end(), values, values + buffer->data.size() / 2);
    } else {
      const auto* values = reinterpret_cast<const float*>(buffer->data.data());
      for (std::size_t i = 0; i < buffer->data.size() / 4; ++i) {
        // Scaling by 32768 and rounding brings back the 16-bit value: 30000 / 32768 becomes 30000
        // again.
        samples.push_back(static_cast<int>(std::lround(values[i] * 32768.0f)));
      }
    }
  }
  return samples;
}

// A quick test for the end of a wait: it looks only for the first and last value of channel 0 at
// the right distance. For 28800 stereo frames that is a 1, then 28800 found 28799 * 2 = 57598
// samples later. What lies between is left to expectRampOnce. The ramp needs at least one frame.
bool heardWholeRamp(const std::vector<std::shared_ptr<const AudioBuffer>>& buffers,
                    std::uint32_t channels, std::size_t rampFrames) {
  std::vector<int> samples = samplesOf(buffers);
  std::size_t lastValue = (rampFrames - 1) * channels;
  for (std::size_t i = 0; i + lastValue < samples.size(); i += channels) {
    if (samples[i] == 1 && samples[i + lastValue] == rampSample(rampFrames - 1, 0)) return true;
  }
  return false;
}

// Fails unless the capture is silence, the whole ramp once in order, then silence.
void expectRampOnce(const std::vector<std::shared_ptr<const AudioBuffer>>& buffers,
                    std::uint32_t channels, std::size_t rampFrames) {
  std::vector<int> samples = samplesOf(buffers);
  // The ramp holds no 0, so the first other value is its start. In stereo an odd position would
  // mean that half a frame was lost or added.
  std::size_t first = 0;
  while (first < samples.size() && samples[first] == 0) ++first;
  ASSERT_LT(first, samples.size()) << "the tap heard only silence";
  ASSERT_EQ(first % channels, 0u) << "frames are misaligned";
  std::size_t start = first / channels;
  std::size_t frames = samples.size() / channels;
  ASSERT_GE(frames - start, rampFrames) << "the ramp was cut short";
  // A lost frame shows as a value one too high, a repeated one as a value one too low, from that
  // frame on.
  for (std::size_t k = 0; k < rampFrames; ++k) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      ASSERT_EQ(samples[(start + k) * channels + c], rampSample(k, c))
          << "frame " << k << " of the ramp, channel " << c;
    }
  }
  for (std::size_t i = (start + rampFrames) * channels; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], 0) << "sound after the ramp, " << i / channels - start << " frames in";
  }
}

// Redirects standard output and error into a file for as long as it lives.
class TerminalCapture {
 public:
  TerminalCapture() : path_(testing::TempDir() + "terminal.txt") {
    // Text still buffered belongs to the time before the capture, so it is flushed to the real
    // terminal first.
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    // Each capture empties the same file, so only one may be live at a time.
    int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    // Descriptors 1 and 2 keep the file open.
    close(file);
  }

  ~TerminalCapture() { text(); }

  // Ends the capture; returns what was written meanwhile.
  std::string text() {
    // The terminal is restored once; later calls, the destructor's included, only read the file.
    // The flush comes first so that buffered text still lands in it.
    if (savedOut_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(savedOut_, STDOUT_FILENO);
      dup2(savedErr_, STDERR_FILENO);
      close(savedOut_);
      close(savedErr_);
      savedOut_ = savedErr_ = -1;
    }
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

class PulseMicrophoneTest : public testing::Test {
 protected:
  // Starts the virtual microphone and points libpulse at it.
  void startMic(MicFormat format = {48000, 2}, const std::string& variant = "normal") {
    format_ = format;
    mic_ = std::make_unique<VirtualMic>(
        std::vector<std::string>{"--control", "--rate", std::to_string(format.rate), "--channels",
                                 std::to_string(format.channels), "--variant", variant});
    ASSERT_FALSE(mic_->server().empty()) << "tools/virtual-mic did not start";
    // libpulse takes the server from the environment, so this has to happen before a microphone is
    // opened.
    setenv("PULSE_SERVER", mic_->server().c_str(), 1);
  }

  // Plays the ramp after a little silence and waits until the recorder has heard all of it.
  void playRampAndWait(std::size_t rampFrames) {
    // The microphone must already be open, or the start of the ramp plays with nobody listening.
    std::string wav = writeRampWav(format_, rampFrames);
    ASSERT_EQ(mic_->command("play 0.2," + wav), "ok");
    ASSERT_TRUE(recorder_.waitFor([&](const auto& buffers) {
      return heardWholeRamp(buffers, format_.channels, rampFrames);
    })) << "the ramp never arrived whole";
  }

  MicFormat format_{};
  std::unique_ptr<VirtualMic> mic_;
  Recorder recorder_;
};

class PulseCaptureTest : public PulseMicrophoneTest,
                         public testing::WithParamInterface<MicFormat> {};

TEST_P(PulseCaptureTest, HearsEverySampleOnceInOrder) {
  MicFormat format = GetParam();
  startMic(format);
  auto microphone = makePulseMicrophone();
  ASSERT_EQ(microphone->open(recorder_.handlers()), MicrophoneStatus::ok);
  // The format has to be delivered before open returns, as nothing here waits for it.
  ASSERT_EQ(recorder_.formats().size(), 1u);
  EXPECT_EQ(recorder_.formats()[0].channelCount, format.channels);
  EXPECT_EQ(recorder_.formats()[0].sampleRate, format.rate);
  // 0.6 s of sound: 28800 frames at 48000 Hz, 9600 at 16000 Hz. Both stay below 30000, where the
  // ramp would start over, so each frame's value occurs once.
  std::size_t rampFrames = format.rate * 6 / 10;
  playRampAndWait(rampFrames);
  // A little of the silence that follows the ramp.
  std::size_t heard = recorder_.count();
  // At least three more buffers, so that a repeated end of the ramp would be in the recording too.
  ASSERT_TRUE(recorder_.waitFor([&](const auto& buffers) { return buffers.size() > heard + 2; }));
  microphone->close();
  microphone.reset();

  // The buffers outlive the handlers and the microphone: they are checked only now.
  std::vector<std::shared_ptr<const AudioBuffer>> buffers = recorder_.buffers();
  for (const auto& buffer : buffers) {
    ASSERT_EQ(buffer->format.channelCount, format.channels);
    ASSERT_EQ(buffer->format.sampleRate, format.rate);
    ASSERT_EQ(buffer->data.size() % buffer->bytesPerFrame(), 0u);
  }
  expectRampOnce(buffers, format.channels, rampFrames);
  EXPECT_EQ(recorder_.callsOnTestThread(), 0);
  EXPECT_TRUE(recorder_.changes().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseCaptureTest,
                         testing::Values(MicFormat{48000, 2}, MicFormat{16000, 1}),
                         [](const auto& info) {
                           // Gives names such as 48000Hz2ch; gtest allows only letters, digits and
                           // underscores here.
                           return std::to_string(info.param.rate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch";
                         });

// A socket that takes connections and never says a word: a sound server that hangs.
class SilentServer {
 public:
  SilentServer() : path_(testing::TempDir() + "silent-server") {
    // A socket file left by an earlier run would make bind fail.
    unlink(path_.c_str());
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    // Nothing calls accept: the kernel completes connections into the waiting queue by itself, so
    // a client gets through and then hears nothing.
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
  }
  ~SilentServer() {
    close(socket_);
    unlink(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same path a second time.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string address() const { return "unix:" + path_; }

 private:
  std::string path_;
  int socket_ = -1;
};

// Only a server that answers may send the choice of microphone elsewhere (to ALSA): no
// microphone tells whether one did, and the list of sources agrees.
TEST_F(PulseMicrophoneTest, NoMicrophoneTellsNoServerFromNoSourceQuietly) {
  enum class Server { none, silent, virtualMic };
  struct Case {
    const char* name;
    Server server;
    const char* variant;  // of the virtual microphone
    const char* source;
    bool answered;
  };
  const Case cases[] = {
      {"no server", Server::none, nullptr, "", false},
      {"a server that never answers", Server::silent, nullptr, "", false},
      {"no default source", Server::virtualMic, "no-source", "", true},
      {"an unknown source", Server::virtualMic, "normal", "no_such_source", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch, so that the socket stays open for the whole round.
    std::optional<SilentServer> silent;
    if (c.server == Server::virtualMic) {
      startMic({48000, 2}, c.variant);
    } else if (c.server == Server::silent) {
      setenv("PULSE_SERVER", silent.emplace().address().c_str(), 1);
    } else {
      setenv("PULSE_SERVER", ("unix:" + testing::TempDir() + "no-such-socket").c_str(), 1);
    }
    // A failed expectation prints to standard output, so until text() is called its message goes
    // into the file and shows up in the comparison below.
    TerminalCapture terminal;
    auto microphone = makePulseMicrophone(c.source);
    EXPECT_EQ(microphone->open(recorder_.handlers()), MicrophoneStatus::none);
    EXPECT_EQ(microphone->serverAnswered(), c.answered);
    microphone.reset();
    // The list has no value when no server answered; with an answer it has one, even if there is
    // no default source.
    EXPECT_EQ(listCaptureSources().has_value(), c.answered);
    EXPECT_TRUE(recorder_.formats().empty());
    EXPECT_EQ(terminal.text(), "");
    mic_.reset();
  }
}

// libpulse refuses to work in a forked copy of a process that used it, so the access request
// of another user runs in this binary executed afresh: with EARSHOT_ACCESS_PROBE naming a file
// descriptor, it asks before main(), writes 'y', 'n' or '?' there and exits.
const bool accessProbe = [] {
  // Unset in an ordinary run, where this returns at once and the tests go on as usual.
  const char* fd = std::getenv("EARSHOT_ACCESS_PROBE");
  if (fd == nullptr) return false;
  char verdict = soundServerAdmitsUs() ? 'y' : 'n';
  _exit(write(std::atoi(fd), &verdict, 1) == 1 ? 0 : 1);
}();

// Asks for microphone access as `uid`, with no home of its own; returns the answer ("granted",
// "refused" or "none") and what the asking process printed.
std::pair<std::string, std::string> accessAnswerAs(std::uint32_t uid) {
  std::string printedPath = testing::TempDir() + "access-probe.txt";
  char self[4096];
  // readlink doesn't end the text with a zero, so one byte is kept free for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  int answerPipe[2];
  // This pipe is left open across exec on purpose: the fresh process writes its verdict to the
  // descriptor named in the environment.
  if (length <= 0 || pipe(answerPipe) != 0) return {"none", ""};
  self[length] = 0;
  pid_t child = fork();
  if (child == 0) {
    close(answerPipe[0]);
    // Opened before the change of user, who might not be allowed to create a file there.
    int file = open(printedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    setenv("EARSHOT_ACCESS_PROBE", std::to_string(answerPipe[1]).c_str(), 1);
    setenv("HOME", "/nonexistent", 1);
    // Groups go first: once the user id is given up, the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    execl(self, self, nullptr);
    _exit(127);
  }
  // Without this the read below would wait forever if the child ended without a verdict; now it
  // gets an end of file and the answer stays '?', reported as "none".
  close(answerPipe[1]);
  char verdict = '?';
  if (read(answerPipe[0], &verdict, 1) != 1) verdict = '?';
  close(answerPipe[0]);
  // Waiting for the child first makes sure that all it printed is in the file.
  waitpid(child, nullptr, 0);
  std::ifstream in(printedPath);
  std::string printed(std::istreambuf_iterator<char>(in), {});
  return {verdict == 'y' ? "granted" : verdict == 'n' ? "refused" : "none", printed};
}

TEST_F(PulseMicrophoneTest, AccessIsRefusedOnlyWhenTheServerRefuses) {
  struct Case {
    const char* variant;  // null: no server at all
    std::uint32_t uid;
    const char* expected;
  };
  // Only a server that is there and turns the user away counts as a refusal. With no server at all
  // the answer is "granted", for root and for nobody alike.
  const Case cases[] = {
      {"refuse-others", kNobody, "refused"}, {"refuse-others", 0, "granted"},
      {"normal", kNobody, "granted"},        {nullptr, 0, "granted"},
      {nullptr, kNobody, "granted"},
  };
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant ? c.variant : "no server") + ", uid " +
                 std::to_string(c.uid));
    if (c.variant != nullptr) {
      startMic({48000, 2}, c.variant);
    } else {
      setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    }
    auto [answer, printed] = accessAnswerAs(c.uid);
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(printed, "");
    mic_.reset();
  }
}

TEST_F(PulseMicrophoneTest, OpeningFailsOnceTheServerIsGone) {
  startMic();
  auto microphone = makePulseMicrophone();
  // The microphone exists before the server goes, so the failure has to come from open, and
  // PULSE_SERVER still names the old socket.
  mic_.reset();
  EXPECT_EQ(microphone->open(recorder_.handlers()), MicrophoneStatus::none);
  EXPECT_FALSE(microphone->serverAnswered());
}

TEST_F(PulseMicrophoneTest, NoHandlerCallOnceCloseHasReturned) {
  startMic();
  Recorder recorder;
  auto microphone = makePulseMicrophone();
  ASSERT_EQ(microphone->open(recorder.handlers()), MicrophoneStatus::ok);
  ASSERT_TRUE(recorder.waitFor([](const auto& buffers) { return buffers.size() >= 5; }));
  // From another thread, as the listener's queue does, while buffers keep coming.
  std::thread([&] {
    microphone->close();
    // Set only after close has returned: a buffer delivered while close is still at work is
    // allowed.
    recorder.markStopped();
  }).join();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.callsAfterStop(), 0);
}

TEST_F(PulseMicrophoneTest, CaptureResumesAfterTheServerRestarts) {
  startMic();
  // The server was started before the capture and keeps the real standard error, so only what this
  // process prints is judged.
  TerminalCapture terminal;
  auto microphone = makePulseMicrophone();
  ASSERT_EQ(microphone->open(recorder_.handlers()), MicrophoneStatus::ok);
  ASSERT_TRUE(recorder_.waitFor([](const auto& buffers) { return buffers.size() >= 3; }));

  // Down long enough for the first reconnection attempts to fail.
  ASSERT_EQ(mic_->command("restart 0.5"), "ok");
  // Counted after the restart, so that three more buffers prove that new audio arrives.
  std::size_t beforeRestart = recorder_.count();
  ASSERT_TRUE(recorder_.waitFor([&](const auto& buffers) {
    return buffers.size() >= beforeRestart + 3;
  })) << "capture did not resume";
  std::size_t rampFrames = format_.rate / 2;
  playRampAndWait(rampFrames);
  microphone->close();
  microphone.reset();
  EXPECT_EQ(terminal.text(), "");
  expectRampOnce(recorder_.buffers(), format_.channels, rampFrames);
  // One change each way: failed attempts in between must not report the loss again.
  EXPECT_EQ(recorder_.changes(),
            (std::vector<MicrophoneChange>{MicrophoneChange::lost, MicrophoneChange::restored}));
}

TEST_F(PulseMicrophoneTest, AServerThatNeverComesBackIsGone) {
  startMic();
  // Built directly to pass a duration of one second; the wait for both changes below allows 10 s.
  PulseMicrophone microphone({}, std::chrono::seconds(1));
  ASSERT_EQ(microphone.open(recorder_.handlers()), MicrophoneStatus::ok);
  ASSERT_TRUE(recorder_.waitFor([](const auto& buffers) { return buffers.size() >= 3; }));
  mic_.reset();
  ASSERT_TRUE(recorder_.waitForChanges(2, 10s));
  EXPECT_EQ(recorder_.changes(),
            (std::vector<MicrophoneChange>{MicrophoneChange::lost, MicrophoneChange::gone}));
  std::size_t heard = recorder_.count();
  std::this_thread::sleep_for(300ms);
  // After "gone" no buffer may follow.
  EXPECT_EQ(recorder_.count(), heard);
}

}  // namespace
}  // namespace earshot
