#pragma once
// Returning freed heap memory to the system. The C library's allocator
// keeps what a burst of requests freed in its heaps for reuse, so the
// resident size stays near the burst's peak long after it; trimming gives
// the free pages back.
#include <chrono>
#include <cstddef>

namespace platform::memory {

// Free bytes the allocator's heaps hold now.
size_t FreeHeapBytes();

// Starts one thread (once per process; later calls do nothing) that every
// `every` looks at the free bytes of the heaps and, when they are more than
// `slack`, gives the free pages back to the system. Stops at exit.
void StartTrimming(std::chrono::milliseconds every, size_t slack);

}  // namespace platform::memory
