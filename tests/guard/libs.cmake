set(TEST_LIBS middleware services)
set(TEST_NEEDS_API OFF)
