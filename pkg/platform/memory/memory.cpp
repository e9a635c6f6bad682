#include "pkg/platform/memory/memory.hpp"

#include <malloc.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform::memory {

bool MapLargeBlocks(size_t from) {
    // A fixed bound also turns the C library's moving one off.
    return from <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
           ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(from)) == 1;
}

size_t MappedBlockBytes() { return ::mallinfo2().hblkhd; }

size_t FreeHeapBytes() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.fordblks;
}

void StartTrimming(std::chrono::milliseconds every, size_t slack) {
    // Looking costs a pass over the heaps' statistics; trimming, which also
    // takes each heap's lock while it walks its free pages, only runs when
    // there is enough to give back.
    static std::once_flag once;
    std::call_once(once, [every, slack] {
        static std::jthread trimmer([every, slack](const std::stop_token& stop) {
            std::mutex mu;
            std::condition_variable_any wake;
            std::unique_lock lock(mu);
            for (;;) {
                static_cast<void>(wake.wait_for(lock, stop, every, [] { return false; }));
                if (stop.stop_requested()) return;
                if (FreeHeapBytes() > slack) ::malloc_trim(0);
            }
        });
    });
}

}  // namespace platform::memory
