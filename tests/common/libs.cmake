set(TEST_LIBS utl_common)
set(TEST_NEEDS_API OFF)
