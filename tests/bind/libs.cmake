set(TEST_LIBS platform_bind)
set(TEST_NEEDS_API OFF)
