#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace earshot {

void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsNeeded) return;
  limit.rlim_cur = limit.rlim_max < kDescriptorsNeeded ? limit.rlim_max : kDescriptorsNeeded;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::string descriptorShortage() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsNeeded) return "";
  return "the limit of " + std::to_string(limit.rlim_cur) +
         " open files (ulimit -n) is too low: earshot needs about " +
         std::to_string(kDescriptorsNeeded);
}

}  // namespace earshot
