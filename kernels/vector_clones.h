// EARSHOT_VECTOR_CLONES builds a loop's function for the machine's widest vectors, chosen when
// the program starts (an ifunc); not under ThreadSanitizer, whose runtime is not yet up when
// the ifuncs resolve. Internal to kernels/.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define EARSHOT_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EARSHOT_VECTOR_CLONES
#endif
#endif
#ifndef EARSHOT_VECTOR_CLONES
#define EARSHOT_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
