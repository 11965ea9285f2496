// The recogniser of a run on a speech engine's decoding thread: the run's audio stream and
// phrases, and its utterances queued on the thread. The engine loader makes it; the Listener
// owns it; any thread may call it, as Recognizer says.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recognition/decoding_thread.h"
#include "recognition/recognizer.h"

namespace earshot::speech {

// The run that `request` asks for (its mode, phrases, details, partials and language, which
// the engine knows) on `thread`. May throw std::bad_alloc.
std::unique_ptr<Recognizer> makeEngineRecognizer(std::shared_ptr<DecodingThread> thread,
                                                 const RecognizerRequest& request);

}  // namespace earshot::speech
