set(TEST_LIBS platform_clock)
set(TEST_NEEDS_API OFF)
