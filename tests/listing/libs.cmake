set(TEST_LIBS controllers)
set(TEST_NEEDS_API OFF)
