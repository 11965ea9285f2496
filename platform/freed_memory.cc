#include "platform/freed_memory.h"

#include <malloc.h>

namespace earshot {

void returnFreedMemory() {
  malloc_trim(0);
}

}  // namespace earshot
