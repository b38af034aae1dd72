# The agent controller: tray states, notices, thread lifecycle, last resort.
zelvik_add_qtest(test_agent agent/test_agent.cpp)
