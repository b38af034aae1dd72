# Crash records: child programs that die on purpose after installing the
# agent's last-resort hooks, and the test that reads what they left in the log.
add_executable(zelvik_crash_child crash/crash_child.cpp)
target_link_libraries(zelvik_crash_child PRIVATE zelvik_core zelvik_test_settings zelvik_label_server)
target_compile_definitions(zelvik_crash_child PRIVATE ZELVIK_TEST_CERTS="${ZELVIK_TEST_CERTS}")

zelvik_add_qtest(test_crash_log crash/test_crash_log.cpp LABELS crash)
target_compile_definitions(test_crash_log PRIVATE ZELVIK_CRASH_CHILD="$<TARGET_FILE:zelvik_crash_child>")
add_dependencies(test_crash_log zelvik_crash_child)
