set(TEST_LIBS platform_password)
set(TEST_NEEDS_API OFF)
