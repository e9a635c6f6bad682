set(TEST_LIBS api_routes utl_db utl_server platform_dotenv platform_metrics)
