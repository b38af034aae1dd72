# The architecture page stays true to the tree: every backticked path on it
# exists, every backticked name is found in the code.
add_test(NAME test_architecture_map
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/check-map.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(test_architecture_map PROPERTIES LABELS "docs" TIMEOUT 60)
