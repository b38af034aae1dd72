# Settings: autostart on the simulated registry, the settings dialog, and the
# controller's open-and-apply flow.
zelvik_add_qtest(test_autostart test_autostart.cpp)
zelvik_add_qtest(test_settings_dialog test_settings_dialog.cpp)
zelvik_add_qtest(test_settings_flow test_settings_flow.cpp)
