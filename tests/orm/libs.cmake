set(TEST_LIBS models platform_orm)
set(TEST_NEEDS_API OFF)
