set(TEST_LIBS models)
set(TEST_NEEDS_API OFF)
