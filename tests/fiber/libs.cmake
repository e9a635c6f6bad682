set(TEST_LIBS platform_fiber)
set(TEST_NEEDS_API OFF)
