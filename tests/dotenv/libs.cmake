set(TEST_LIBS platform_dotenv)
set(TEST_NEEDS_API OFF)
