set(TEST_LIBS platform_log platform_text platform_json)
set(TEST_NEEDS_API OFF)
