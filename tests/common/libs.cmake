set(TEST_LIBS platform_log platform_text)
set(TEST_NEEDS_API OFF)
