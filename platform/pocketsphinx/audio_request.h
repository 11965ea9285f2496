// The recogniser's request: one utterance's settings and audio. The audio goes straight to
// the request's inbox at the decode worker; the settings are read when its task starts. The
// caller owns it and serialises its calls; dropping it ends its audio.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/pocketsphinx/audio_inbox.h"
#include "platform/speech.h"

namespace earshot::speech {

struct RequestSettings {
  bool partialResults = true;
  std::vector<std::string> phrases;
  TaskHint hint = TaskHint::unspecified;
  bool punctuation = false;
};

class AudioRequest final : public RecognitionRequest {
 public:
  explicit AudioRequest(std::shared_ptr<AudioInbox> inbox);
  ~AudioRequest() override;

  // Recognition always runs on the device.
  void setRequiresOnDeviceRecognition(bool) override {}
  void setShouldReportPartialResults(bool value) override { settings_.partialResults = value; }
  void setContextualStrings(std::vector<std::string> phrases) override {
    settings_.phrases = std::move(phrases);
  }
  void setTaskHint(TaskHint hint) override { settings_.hint = hint; }
  void setAddsPunctuation(bool value) override { settings_.punctuation = value; }
  void append(std::shared_ptr<const AudioBuffer> buffer) override;
  void endAudio() override;

  const RequestSettings& settings() const { return settings_; }
  const std::shared_ptr<AudioInbox>& inbox() const { return inbox_; }

 private:
  RequestSettings settings_;
  const std::shared_ptr<AudioInbox> inbox_;
};

}  // namespace earshot::speech
