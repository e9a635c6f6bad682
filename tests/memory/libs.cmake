set(TEST_LIBS platform_memory)
set(TEST_NEEDS_API OFF)
