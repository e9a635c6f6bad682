set(TEST_LIBS middleware platform_http)
set(TEST_NEEDS_API OFF)
