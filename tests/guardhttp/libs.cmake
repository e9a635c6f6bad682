set(TEST_LIBS middleware services migrate platform_http)
set(TEST_NEEDS_API OFF)
