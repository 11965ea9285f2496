#include "listener/microphone_watch.h"

#include "protocol/protocol.h"

namespace earshot {
namespace {
// A muted or dead input: this long without a single sample that is not zero.
constexpr double kSilentSeconds = 10;
}  // namespace

MicrophoneWatch::MicrophoneWatch() : silence_(kSilentSeconds) {}

void MicrophoneWatch::start(MonoTime now) {
  silence_.stalled(now);
}

void MicrophoneWatch::onChange(MicrophoneChange change) {
  if (change != MicrophoneChange::lost && change != MicrophoneChange::restored) return;
  lost_ = change == MicrophoneChange::lost;
  Out::send(protocol::microphone(lost_ ? MicrophoneState::lost : MicrophoneState::restored));
}

void MicrophoneWatch::onStallTick(MonoTime now) {
  if (!lost_ && silence_.stalled(now)) reportSilent();
}

void MicrophoneWatch::reportSilent() {
  Out::send(protocol::microphone(MicrophoneState::silent));
}

}  // namespace earshot
