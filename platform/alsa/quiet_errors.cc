#include "platform/alsa/quiet_errors.h"

#include <alsa/asoundlib.h>

#include <mutex>

namespace earshot {
namespace {

// alsa-lib prints its own errors to standard error unless told otherwise.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void silenceAlsaErrors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
}

}  // namespace earshot
