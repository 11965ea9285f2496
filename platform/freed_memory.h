// Gives back to the system the whole pages of memory the process has freed. glibc keeps freed
// blocks for reuse, and the buffers of windows of every length, freed in turn, leave free pages
// between blocks still in use that no later request fits. A free function; any thread.
#pragma once

namespace earshot {

void returnFreedMemory();

}  // namespace earshot
