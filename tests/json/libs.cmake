set(TEST_LIBS platform_json)
set(TEST_NEEDS_API OFF)
