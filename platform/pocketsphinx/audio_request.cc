#include "platform/pocketsphinx/audio_request.h"

namespace earshot::speech {

AudioRequest::AudioRequest(std::shared_ptr<AudioInbox> inbox) : inbox_(std::move(inbox)) {}

// No audio can arrive any more, so its task need not wait for it.
AudioRequest::~AudioRequest() {
  inbox_->end();
}

void AudioRequest::append(std::shared_ptr<const AudioBuffer> buffer) {
  inbox_->append(std::move(buffer));
}

void AudioRequest::endAudio() {
  inbox_->end();
}

}  // namespace earshot::speech
