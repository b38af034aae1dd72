# Configuration file, token storage and log. Tests that touch the one real
# keyring entry share the "keyring" lock so they never overwrite each other.
zelvik_add_qtest(test_config config/test_config.cpp RESOURCE_LOCK keyring)
zelvik_add_qtest(test_secret_store config/test_secret_store.cpp RESOURCE_LOCK keyring)
zelvik_add_qtest(test_log config/test_log.cpp)
# No Secret Service at all: the bus address leads nowhere.
zelvik_add_qtest(test_config_no_secret_service config/test_config_no_secret_service.cpp
    ENV "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent" TIMEOUT 60)
# A Secret Service that never answers (the test points the bus at its own
# silent socket): every call must end at the injected time limit.
zelvik_add_qtest(test_secret_store_hung config/test_secret_store_hung.cpp)
# The token's move to the agent's own entry, each step refused in turn.
zelvik_add_qtest(test_secret_move config/test_secret_move.cpp)
# The stored secret's bytes as the token (UTF-8, or UTF-16LE as Windows' own
# tools write it), and the check that keeps a token with controls unsent.
zelvik_add_qtest(test_token_check config/test_token_check.cpp)
