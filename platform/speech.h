// The speech recognition service: a recogniser for one locale, the requests that carry one
// utterance's audio, and the tasks that report results to a handler. The real recogniser is on
// PocketSphinx (platform/pocketsphinx/); the listener's tests use a scripted fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace earshot {

enum class AuthorizationStatus { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };

enum class TaskHint { unspecified = 0, dictation = 1 };

// Everything heard in one request so far, and whether it is settled.
struct RecognitionResult {
  std::string text;
  bool isFinal = false;
};

// A recognition failure; its content is never read.
struct RecognitionError {};

// One utterance's settings and audio. Any thread may call; calls are serialised by the caller.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  virtual void setRequiresOnDeviceRecognition(bool value) = 0;
  virtual void setShouldReportPartialResults(bool value) = 0;
  virtual void setContextualStrings(std::vector<std::string> phrases) = 0;
  virtual void setTaskHint(TaskHint hint) = 0;
  virtual void setAddsPunctuation(bool value) = 0;
  // Audio in any capture format. Accepted and ignored once the audio has ended.
  virtual void append(std::shared_ptr<const AudioBuffer> buffer) = 0;
  // Ends the audio; may be called any number of times, the first one counts.
  virtual void endAudio() = 0;
};

// Held by the caller until its utterance ends; never called.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
};

// Called with a result, an error, both or neither (either may be null).
using ResultHandler = std::function<void(std::shared_ptr<const RecognitionResult> result,
                                         std::shared_ptr<const RecognitionError> error)>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool supportsOnDeviceRecognition() const = 0;
  // Whether the recogniser can add punctuation to its results.
  virtual bool punctuates() const = 0;
  virtual std::shared_ptr<RecognitionRequest> newRequest() = 0;
  // Returns at once; `handler` is called later, on the recogniser's callback thread.
  virtual std::shared_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<RecognitionRequest> request, ResultHandler handler) = 0;
};

}  // namespace earshot
