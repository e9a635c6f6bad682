set(TEST_LIBS services models)
set(TEST_NEEDS_API OFF)
