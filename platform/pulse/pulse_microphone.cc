#include "platform/pulse/pulse_microphone.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "platform/pulse/connection.h"
#include "platform/pulse/default_source.h"
#include "platform/pulse/microphone.h"
#include "platform/pulse/quiet_log.h"
#include "platform/stop_signals.h"

namespace earshot {

namespace {

constexpr pa_usec_t kFirstRetryDelay = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetryDelay = PA_USEC_PER_SEC;
// The server hands over audio about every 20 ms at 48 kHz.
constexpr std::uint32_t kFragmentFrames = 1024;
// A stop is seen by the capture thread once both its long wait and SIGCONT's count have
// reached it: within a few buffers of each other.
constexpr auto kStopSeenWithin = std::chrono::seconds(1);

timeval after(pa_usec_t delay) {
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, delay);
  return when;
}

bool sampleSpecFor(const AudioFormat& format, pa_sample_spec* spec) {
  if (!(format.sampleRate >= 1 && format.sampleRate <= PA_RATE_MAX)) return false;
  spec->format = format.sampleType == SampleType::int16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  spec->rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
  spec->channels = static_cast<std::uint8_t>(format.channelCount);
  return format.channelCount <= PA_CHANNELS_MAX && pa_sample_spec_valid(spec);
}

}  // namespace

// Holds the mainloop lock; on the mainloop thread itself (inside a callback) it is held already.
class PulseMicrophone::Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop)
      : loop_(loop != nullptr && !pa_threaded_mainloop_in_thread(loop) ? loop : nullptr) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~Lock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

std::unique_ptr<ServerMicrophone> makePulseMicrophone(const std::string& source) {
  return std::make_unique<PulseMicrophone>(source);
}

PulseMicrophone::PulseMicrophone(std::string source, std::chrono::seconds giveUpAfter)
    : giveUpAfter_(static_cast<pa_usec_t>(giveUpAfter.count()) * PA_USEC_PER_SEC),
      retryDelay_(kFirstRetryDelay),
      source_(std::move(source)) {
  silenceLibpulseLog();
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_set_name(loop_, "earshot-capture");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseMicrophone::~PulseMicrophone() {
  if (loop_ == nullptr) return;
  close();
  {
    Lock lock(loop_);
    closeContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

MicrophoneStatus PulseMicrophone::open(CaptureHandlers handlers) {
  Lock lock(loop_);
  if (running_) return MicrophoneStatus::ok;
  failure_ = loop_ == nullptr ? "too little memory" : "";
  serverHangs_ = false;
  serverAnswered_ = connect();
  if (!serverAnswered_) {
    bool refused = context_ != nullptr && pa_context_errno(context_) == PA_ERR_ACCESS;
    return refused ? MicrophoneStatus::denied : MicrophoneStatus::none;
  }
  if (!findSource(&format_)) return MicrophoneStatus::none;
  handlers_ = std::move(handlers);
  if (!openStream()) return MicrophoneStatus::busy;
  waitFor([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, kAnswerTimeout);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    closeStream();
    return MicrophoneStatus::busy;
  }
  if (handlers_.format) handlers_.format(format_);
  running_ = true;
  retryDelay_ = kFirstRetryDelay;
  return MicrophoneStatus::ok;
}

void PulseMicrophone::close() {
  Lock lock(loop_);
  running_ = false;
  handlers_ = {};
  cancelRetry();
  if (giveUpEvent_ != nullptr) {
    pa_threaded_mainloop_get_api(loop_)->time_free(giveUpEvent_);
    giveUpEvent_ = nullptr;
  }
  closeStream();
}

// The source's channel count and rate; false when the server does not know it, or names no
// default source when none is chosen.
bool PulseMicrophone::findSource(AudioFormat* format) {
  auto complete = [this](pa_operation* operation) { return completeOperation(operation); };
  std::string name = source_.empty() ? defaultSourceName(context_, complete) : source_;
  struct Answer {
    bool found = false;
    std::string name;
    pa_sample_spec spec{};
  } answer;
  auto onSourceInfo = [](pa_context*, const pa_source_info* info, int, void* data) {
    auto* answer = static_cast<Answer*>(data);
    if (info == nullptr) return;
    answer->name = info->name != nullptr ? info->name : "";
    answer->spec = info->sample_spec;
    answer->found = true;
  };
  // A source chosen by name is the one the listing offers by that name, all of it: not one the
  // server finds by another name ("@DEFAULT_SOURCE@"), nor by the name cut at a NUL.
  if (name.empty() ||
      !complete(
          pa_context_get_source_info_by_name(context_, name.c_str(), onSourceInfo, &answer)) ||
      !answer.found || answer.spec.channels == 0 || answer.spec.rate == 0 ||
      (!source_.empty() && answer.name != source_)) {
    return false;
  }
  *format = {answer.spec.channels, static_cast<double>(answer.spec.rate), SampleType::float32};
  return true;
}

// Called with the lock held, off the mainloop thread: the operation's state changes wake the
// wait.
bool PulseMicrophone::completeOperation(pa_operation* operation) {
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      loop_);
  waitFor(
      [&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
               pa_context_get_state(context_) != PA_CONTEXT_READY;
      },
      kAnswerTimeout);
  bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // A late answer must not reach its callback's data once the caller has moved on.
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

// Called with the lock held, off the mainloop thread. True once the context is ready.
bool PulseMicrophone::connect() {
  if (loop_ == nullptr) return false;
  if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) closeContext();
  if (context_ == nullptr && !beginConnecting()) return false;
  waitFor(
      [this] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      kAnswerTimeout);
  pa_context_state_t state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY) return true;
  // Still connecting at the deadline, or libpulse's own timeout: the server took the
  // connection, then did not answer.
  serverHangs_ = PA_CONTEXT_IS_GOOD(state) || pa_context_errno(context_) == PA_ERR_TIMEOUT;
  if (serverHangs_) {
    failure_ = "it took the connection but did not answer within " +
               std::to_string(kAnswerTimeout / PA_USEC_PER_SEC) + " s";
  } else {
    noteFailure(pa_context_errno(context_));
  }
  return false;
}

// Why a connection failed, unless it is that no server runs (or that this one refuses us,
// which open() reports as such).
void PulseMicrophone::noteFailure(int error) {
  switch (error) {
    case PA_OK:
    case PA_ERR_ACCESS:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOENTITY:
    case PA_ERR_TIMEOUT:
      return;
    default:
      failure_ = pa_strerror(error);
  }
}

// Creates a context and starts connecting it; onContextState follows it from there. The
// listener never starts a sound server of its own.
bool PulseMicrophone::beginConnecting() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
  if (context_ == nullptr) {
    failure_ = "too little memory";  // for the shared memory pool
    return false;
  }
  pa_context_set_state_callback(context_, onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    noteFailure(pa_context_errno(context_));
    closeContext();
    return false;
  }
  return true;
}

// Waits, with the lock released meanwhile, until `done` holds or `timeout` has passed.
void PulseMicrophone::waitFor(const std::function<bool()>& done, pa_usec_t timeout) {
  struct Expiry {
    pa_threaded_mainloop* loop;
    bool passed = false;
  } expiry{loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when = after(timeout);
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* expiry = static_cast<Expiry*>(data);
        expiry->passed = true;
        pa_threaded_mainloop_signal(expiry->loop, 0);
      },
      &expiry);
  while (!done() && !expiry.passed) pa_threaded_mainloop_wait(loop_);
  api->time_free(timer);
}

// Connects a record stream on the source; the state callback follows it from there. A source
// chosen by name stays that source: the server must not move the stream to another one when it
// goes, so that its loss shows.
bool PulseMicrophone::openStream() {
  pa_sample_spec spec;
  // libpulse's default channel maps cover 1 to 6 channels; a source with more (a microphone
  // array, a multichannel interface) is mixed down to mono by the server.
  pa_channel_map map;
  if (pa_channel_map_init_auto(&map, format_.channelCount, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    format_.channelCount = 1;
    pa_channel_map_init_mono(&map);
  }
  if (!sampleSpecFor(format_, &spec)) return false;
  stream_ = pa_stream_new(context_, "microphone", &spec, &map);
  if (stream_ == nullptr) return false;
  pa_stream_set_state_callback(stream_, onStreamState, this);
  pa_stream_set_read_callback(stream_, onReadable, this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"...
  attr.fragsize =
      static_cast<std::uint32_t>(kFragmentFrames * pa_frame_size(&spec));  // ...but this
  const char* device = source_.empty() ? nullptr : source_.c_str();
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              (device != nullptr ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(stream_, device, &attr, flags) < 0) {
    closeStream();
    return false;
  }
  handedOn_ = 0;
  gapAt_.reset();
  continuedSeen_ = timesContinued();
  lastDelivery_ = {};
  return true;
}

void PulseMicrophone::closeStream() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseMicrophone::closeContext() {
  closeStream();
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// On the mainloop thread, while running: try again after a pause that doubles each time.
void PulseMicrophone::retryLater() {
  if (retryEvent_ != nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when = after(retryDelay_);
  retryEvent_ = api->time_new(api, &when, onRetry, this);
  retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
}

void PulseMicrophone::cancelRetry() {
  if (retryEvent_ == nullptr) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(retryEvent_);
  retryEvent_ = nullptr;
}

// Starts a new connection if the old one is gone, or else a new stream; their state callbacks
// carry on, and a failure comes back here through retryLater().
void PulseMicrophone::retry() {
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    closeStream();
    if (!openStream()) retryLater();
    return;
  }
  closeContext();
  if (!beginConnecting()) retryLater();
}

void PulseMicrophone::onContextState(pa_context* context, void* self) {
  auto* microphone = static_cast<PulseMicrophone*>(self);
  pa_context_state_t state = pa_context_get_state(context);
  if (microphone->running_) {
    if (state == PA_CONTEXT_READY && microphone->stream_ == nullptr && !microphone->openStream()) {
      microphone->retryLater();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      microphone->lose();
      microphone->retryLater();
    }
  }
  pa_threaded_mainloop_signal(microphone->loop_, 0);
}

void PulseMicrophone::onStreamState(pa_stream* stream, void* self) {
  auto* microphone = static_cast<PulseMicrophone*>(self);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (microphone->running_) {
    if (state == PA_STREAM_READY) {
      microphone->restore();
    } else if (!PA_STREAM_IS_GOOD(state)) {
      microphone->lose();
      microphone->retryLater();
    }
  }
  pa_threaded_mainloop_signal(microphone->loop_, 0);
}

// On the mainloop thread: the first failure of a running stream starts the time it has to
// come back.
void PulseMicrophone::lose() {
  if (giveUpEvent_ != nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when = after(giveUpAfter_);
  giveUpEvent_ = api->time_new(api, &when, onGiveUp, this);
  if (handlers_.change) handlers_.change(MicrophoneChange::lost);
}

void PulseMicrophone::restore() {
  retryDelay_ = kFirstRetryDelay;
  if (giveUpEvent_ == nullptr) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(giveUpEvent_);
  giveUpEvent_ = nullptr;
  if (handlers_.change) handlers_.change(MicrophoneChange::restored);
}

void PulseMicrophone::giveUp() {
  running_ = false;
  cancelRetry();
  closeContext();
  if (handlers_.change) handlers_.change(MicrophoneChange::gone);
}

void PulseMicrophone::onGiveUp(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                               void* self) {
  auto* microphone = static_cast<PulseMicrophone*>(self);
  api->time_free(event);
  microphone->giveUpEvent_ = nullptr;
  microphone->giveUp();
}

void PulseMicrophone::onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                              void* self) {
  auto* microphone = static_cast<PulseMicrophone*>(self);
  api->time_free(event);
  microphone->retryEvent_ = nullptr;
  microphone->retry();
}

void PulseMicrophone::onReadable(pa_stream* stream, std::size_t, void* self) {
  static_cast<PulseMicrophone*>(self)->deliver(stream);
}

// Hands everything the stream holds to the handler as one buffer; a hole (audio the server
// lost) becomes silence of its length, so the buffers stay continuous in time.
void PulseMicrophone::deliver(pa_stream* stream) {
  try {
    checkForDroppedAudio(stream);
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = format_;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      if (data == nullptr) {
        buffer->data.resize(buffer->data.size() + bytes);
      } else {
        auto* first = static_cast<const std::byte*>(data);
        buffer->data.insert(buffer->data.end(), first, first + bytes);
      }
      pa_stream_drop(stream);
    }
    if (!buffer->data.empty()) handOn(std::move(buffer));
  } catch (...) {
    // Neither a failed allocation nor a throwing handler may unwind through libpulse.
  }
}

void PulseMicrophone::handOn(std::shared_ptr<AudioBuffer> buffer) {
  std::uint64_t from = handedOn_;
  handedOn_ += buffer->data.size();
  if (gapAt_ && *gapAt_ < handedOn_) {
    auto cut = static_cast<std::ptrdiff_t>(*gapAt_ > from ? *gapAt_ - from : 0);
    gapAt_.reset();
    if (cut > 0) {
      auto before = std::make_shared<AudioBuffer>();
      before->format = buffer->format;
      before->data.assign(buffer->data.begin(), buffer->data.begin() + cut);
      buffer->data.erase(buffer->data.begin(), buffer->data.begin() + cut);
      if (handlers_.audio) handlers_.audio(std::move(before));
    }
    buffer->afterGap = true;
  }
  if (handlers_.audio) handlers_.audio(std::move(buffer));
}

// The server's buffer (maxlength, 4 MB at most: about 11 s of 48 kHz stereo) fills while
// earshot is stopped, and what does not fit is dropped; libpulse tells a record stream nothing
// of it, nor do the stream's indexes jump. So the first buffers after SIGCONT tell: a wait
// before them longer than the buffer holds means that audio was dropped, after the audio held.
// That audio still waits, in the server and on the way: the server's write index, less the read
// index, is how much of it there is, in the order of the stream.
void PulseMicrophone::checkForDroppedAudio(pa_stream* stream) {
  auto now = std::chrono::steady_clock::now();
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  if (lastDelivery_ != std::chrono::steady_clock::time_point{} && attr != nullptr &&
      spec != nullptr &&
      now - lastDelivery_ >= std::chrono::microseconds(pa_bytes_to_usec(attr->maxlength, spec))) {
    longWaitEnded_ = now;
  }
  lastDelivery_ = now;
  std::uint64_t continued = timesContinued();
  if (continued == continuedSeen_) return;
  continuedSeen_ = continued;
  if (now - longWaitEnded_ > kStopSeenWithin) return;
  if (pa_operation* operation = pa_stream_update_timing_info(stream, onTimingInfo, this)) {
    pa_operation_unref(operation);
  }
}

void PulseMicrophone::onTimingInfo(pa_stream* stream, int success, void* self) {
  auto* microphone = static_cast<PulseMicrophone*>(self);
  const pa_timing_info* info = pa_stream_get_timing_info(stream);
  if (stream != microphone->stream_ || !success || info == nullptr || info->read_index_corrupt ||
      info->write_index_corrupt) {
    return;
  }
  std::int64_t held = std::max<std::int64_t>(0, info->write_index - info->read_index);
  std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
  microphone->gapAt_ = microphone->handedOn_ + static_cast<std::uint64_t>(held) / frame * frame;
}

}  // namespace earshot
