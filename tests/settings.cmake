# Settings: autostart on the simulated registry, the settings dialog, and the
# controller's open-and-apply flow.
zelvik_add_qtest(test_autostart settings/test_autostart.cpp)
zelvik_add_qtest(test_settings_dialog settings/test_settings_dialog.cpp)
zelvik_add_qtest(test_settings_flow settings/test_settings_flow.cpp)
