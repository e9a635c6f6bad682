set(TEST_LIBS platform_fiber platform_compute)
set(TEST_NEEDS_API OFF)
