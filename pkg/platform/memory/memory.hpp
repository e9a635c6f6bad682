#pragma once
// Returning freed heap memory to the system. The C library's allocator
// keeps what a burst of requests freed in its heaps for reuse, so the
// resident size stays near the burst's peak long after it; trimming gives
// the free pages back.
#include <chrono>
#include <cstddef>

namespace platform::memory {

// Blocks of `from` bytes and more get pages of their own, which go back to
// the system as soon as the block is freed. The C library otherwise raises
// that bound to the largest such block freed so far (up to 32 MiB), after
// which every large answer of that size lands in the heaps and stays
// resident until the next trim, so the resident size follows the largest
// answer and the moment of the sample. False if the allocator refused it.
[[nodiscard]] bool MapLargeBlocks(size_t from);

// Bytes in blocks that have pages of their own, live now.
size_t MappedBlockBytes();

// Free bytes the allocator's heaps hold now.
size_t FreeHeapBytes();

// Starts one thread (once per process; later calls do nothing) that every
// `every` looks at the free bytes of the heaps and, when they are more than
// `slack`, gives the free pages back to the system. Stops at exit.
void StartTrimming(std::chrono::milliseconds every, size_t slack);

}  // namespace platform::memory
