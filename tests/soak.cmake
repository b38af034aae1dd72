# The soak (scripts/soak): not part of the test run, so nothing here is built
# by default. A soak agent with short timings pointed at the label server on
# wss://localhost:<ZELVIK_SOAK_PORT>, trusting only the test CA; the
# save loop that the kill loop shoots at; and the driver.
set(ZELVIK_SOAK_PORT 47543 CACHE STRING "Loopback port of the label server that the soak agent is built for")
set(ZELVIK_SOAK_PREFIX "${CMAKE_BINARY_DIR}/soak")
set(_soak_dir "${PROJECT_SOURCE_DIR}/soak")

zelvik_add_build_settings(zelvik_soak_settings
    "wss://localhost:${ZELVIK_SOAK_PORT}/ws/agent" SOURCE_FALLBACK)
set_target_properties(zelvik_soak_settings PROPERTIES EXCLUDE_FROM_ALL ON)

# Laid out like an installed copy (bin/ beside share/zelvik-agent/).
add_executable(zelvik-agent-soak EXCLUDE_FROM_ALL ${_soak_dir}/soak_agent_main.cpp)
target_link_libraries(zelvik-agent-soak PRIVATE zelvik_core zelvik_soak_settings)
set_target_properties(zelvik-agent-soak PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${ZELVIK_SOAK_PREFIX}/bin" OUTPUT_NAME zelvik-agent)
add_custom_command(TARGET zelvik-agent-soak POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZELVIK_SOAK_PREFIX}/${ZELVIK_DATA_SUBDIR}/src"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/src/favicon.ico" "${ZELVIK_SOAK_PREFIX}/${ZELVIK_DATA_SUBDIR}/src/favicon.ico"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ZELVIK_TEST_CERTS}/ca.pem" "${ZELVIK_SOAK_PREFIX}/${ZELVIK_DATA_SUBDIR}/trusted_roots.pem"
    VERBATIM)

add_executable(zelvik-soak-save-loop EXCLUDE_FROM_ALL ${_soak_dir}/save_loop.cpp ${_soak_dir}/soak_values.h)
target_include_directories(zelvik-soak-save-loop PRIVATE ${_soak_dir} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zelvik-soak-save-loop PRIVATE zelvik_core zelvik_doubles zelvik_soak_settings)
set_target_properties(zelvik-soak-save-loop PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ZELVIK_SOAK_PREFIX}/bin")

add_executable(zelvik-soak EXCLUDE_FROM_ALL ${_soak_dir}/soak_driver.cpp ${_soak_dir}/soak_values.h e2e/desktop.h e2e/desktop.cpp)
target_include_directories(zelvik-soak PRIVATE ${_soak_dir} ${CMAKE_CURRENT_SOURCE_DIR}/e2e ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zelvik-soak PRIVATE zelvik_label_server Qt6::Test Qt6::Gui)
target_compile_definitions(zelvik-soak PRIVATE QT_NO_KEYWORDS
    ZELVIK_TEST_CERTS="${ZELVIK_TEST_CERTS}"
    ZELVIK_SOAK_PORT=${ZELVIK_SOAK_PORT}
    ZELVIK_SOAK_STUBS="${_soak_dir}/stubs"
    ZELVIK_SOAK_ARTIFACTS="${ZELVIK_SOAK_PREFIX}/artifacts")
set_target_properties(zelvik-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ZELVIK_SOAK_PREFIX}/bin")
