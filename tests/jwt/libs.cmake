set(TEST_LIBS platform_jwt)
set(TEST_NEEDS_API OFF)
