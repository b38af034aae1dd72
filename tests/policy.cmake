# The administrator's settings: the file's rule on real files (root), the
# policy key on the simulated registry, what wins, the dialog's token field;
# and the controller picking up a provisioned token, against the label server
# on the test builds' own address, in a network namespace of its own.
zelvik_add_qtest(test_policy policy/test_policy.cpp)
zelvik_add_qtest(test_policy_agent policy/test_policy_agent.cpp
    WRAPPER bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/in-netns.sh)
target_link_libraries(test_policy_agent PRIVATE zelvik_label_server)
