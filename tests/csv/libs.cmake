set(TEST_LIBS platform_csv)
set(TEST_NEEDS_API OFF)
