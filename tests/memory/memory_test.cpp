#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pkg/platform/memory/memory.hpp"

using namespace platform::memory;

namespace {

// Allocates and touches a block the compiler cannot drop.
void* touched(size_t n) {
    void* volatile p = std::malloc(n);
    std::memset(p, 1, n);
    return p;
}

bool allocatorReports() {
    const size_t before = MappedBlockBytes();
    void* big = touched(size_t{64} << 20);
    const bool seen = MappedBlockBytes() >= before + (size_t{64} << 20);
    std::free(big);
    return seen;
}

TEST(LargeBlocks, StayMappedAfterALargerOneWasFreed) {
    // Sanitizer builds bring allocators of their own, which count nothing.
    if (!allocatorReports()) GTEST_SKIP() << "the allocator does not report its mapped blocks";
    EXPECT_FALSE(MapLargeBlocks(size_t{1} << 40));
    ASSERT_TRUE(MapLargeBlocks(size_t{128} << 10));

    // Freeing a mapped block would otherwise move the bound up to its size.
    std::free(touched(size_t{8} << 20));
    for (size_t n : {size_t{160} << 10, size_t{1} << 20, size_t{6} << 20}) {
        const size_t before = MappedBlockBytes();
        void* p = touched(n);
        EXPECT_GE(MappedBlockBytes(), before + n) << n << " bytes came from the heaps";
        std::free(p);
        EXPECT_EQ(MappedBlockBytes(), before) << n << " bytes stayed after the free";
    }
}

}  // namespace
