# End to end: the real agent binary, built against the local label server,
# run as a user would under Xvfb with trayer as the tray host.
set(ZELVIK_E2E_PORT 47443 CACHE STRING "Loopback port of the label server that the end-to-end agent is built for")

set(ZELVIK_E2E_PREFIX "${CMAKE_BINARY_DIR}/e2e")
zelvik_add_build_settings(zelvik_e2e_settings
    "wss://localhost:${ZELVIK_E2E_PORT}/ws/agent" SOURCE_FALLBACK)
# An agent laid out like an installed copy: it trusts only the test CA.
zelvik_add_agent(zelvik-agent-e2e zelvik_e2e_settings "${ZELVIK_TEST_CERTS}/ca.pem" "${ZELVIK_E2E_PREFIX}")

# Its own private D-Bus session and keyring: other suites of the same ctest
# run write the same keyring entry, and this test must own what the agent
# reads. /tmp/last_sticker.png is one file for the whole machine; the port is
# fixed in the agent.
zelvik_add_desktop_test(test_e2e SOURCES e2e/test_e2e.cpp TIMEOUT 420 LABEL e2e
    RESOURCE_LOCK last_sticker zelvik_e2e_port)
target_link_libraries(test_e2e PRIVATE zelvik_label_server)
target_compile_definitions(test_e2e PRIVATE
    ZELVIK_E2E_AGENT="${ZELVIK_E2E_PREFIX}/bin/zelvik-agent"
    ZELVIK_E2E_PORT=${ZELVIK_E2E_PORT}
    ZELVIK_E2E_STUBS="${CMAKE_CURRENT_SOURCE_DIR}/e2e/stubs"
    ZELVIK_E2E_ARTIFACTS="${ZELVIK_E2E_PREFIX}/artifacts"
    ZELVIK_TEST_CERTS="${ZELVIK_TEST_CERTS}")
add_dependencies(test_e2e zelvik-agent-e2e)
