# The agent controller: tray states, notices, thread lifecycle, last resort.
zelvik_add_qtest(test_agent agent/test_agent.cpp)
# The one-agent claim's lock file (Linux; Windows is checked under Wine).
if(NOT WIN32)
    zelvik_add_qtest(test_instance agent/test_instance.cpp)
endif()
