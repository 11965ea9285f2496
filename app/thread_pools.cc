// Bounds the thread pools of the libraries earshot loads. OpenBLAS (the system's LAPACK on many
// machines, which the speech engine links) starts one thread per core while it loads, before
// main, and OpenMP runtimes size their pools from the core count: threads a listener has no use
// for, which an address space limit may not even leave room for. Each reads its variable when
// it loads or first runs. The C library sets up the environment afresh as it initialises, which
// undoes a setenv() made before, so the executable's pre-initialisation array, which the dynamic
// loader runs before the initialisers of every shared library, starts the program again with
// the variables set. A value the user set is kept. The restart loads the program and its
// libraries twice, some 13 to 17 ms a start: the best of 20 `earshot --version` takes 32 to
// 36 ms with neither variable set, 19 ms with both.
#include <string.h>
#include <unistd.h>

#include <cstddef>

namespace {

constexpr const char* kBounds[] = {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"};
constexpr std::size_t kBoundCount = sizeof kBounds / sizeof kBounds[0];
// The largest environment restarted with the bounds: more entries than any real one has.
constexpr std::size_t kMostEntries = 8192;

bool isSet(char** environment, const char* assignment) {
  std::size_t nameLength = strchr(assignment, '=') - assignment + 1;
  for (char** entry = environment; *entry != nullptr; ++entry) {
    if (strncmp(*entry, assignment, nameLength) == 0) return true;
  }
  return false;
}

void boundThreadPools(int, char** arguments, char** environment) {
  static char* bounded[kMostEntries + kBoundCount + 1];
  std::size_t count = 0;
  while (environment[count] != nullptr) ++count;
  if (count > kMostEntries) return;
  std::size_t added = 0;
  for (const char* bound : kBounds) {
    if (!isSet(environment, bound)) bounded[count + added++] = const_cast<char*>(bound);
  }
  if (added == 0) return;
  for (std::size_t i = 0; i < count; ++i) bounded[i] = environment[i];
  bounded[count + added] = nullptr;
  // Without /proc the pools stay as the libraries size them.
  execve("/proc/self/exe", arguments, bounded);
}

__attribute__((section(".preinit_array"),
               used)) void (*const boundThreadPoolsFirst)(int, char**, char**) = boundThreadPools;

}  // namespace
