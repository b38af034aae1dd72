# Every program built with desktop.cpp (these tests, the soak) starts its
# desktop with the project's one launcher.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/e2e/desktop.cpp PROPERTIES
    COMPILE_DEFINITIONS "ZELVIK_TEST_DESKTOP=\"${PROJECT_SOURCE_DIR}/scripts/lib/test-desktop\"")

# zelvik_add_desktop_test(<name> SOURCES <files...> TIMEOUT <s> LABEL <label>
#                         [RESOURCE_LOCK <locks...>])
# A test that starts a real agent on a virtual desktop (tests/e2e/desktop.*,
# scripts/lib/test-desktop):
# its program, built with the desktop helpers, and its ctest entry in a
# private D-Bus session and keyring of its own (keyring-session), so that no
# token written by another suite of the same run reaches the agent it starts.
function(zelvik_add_desktop_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;LABEL" "SOURCES;RESOURCE_LOCK")
    add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/tests/e2e/desktop.h
                   ${PROJECT_SOURCE_DIR}/tests/e2e/desktop.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/desktop_launcher.h)
    # src: the tray menu's description (tray_menu.h), header only.
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE Qt6::Test Qt6::Gui)
    # ZELVIK_VERSION: the build's version, which the agent it starts reports
    # and its package carries (these programs link no settings library).
    target_compile_definitions(${name} PRIVATE QT_NO_KEYWORDS ZELVIK_VERSION="${ZELVIK_VERSION}")
    add_test(NAME ${name}
        COMMAND env -u ZELVIK_IN_KEYRING_SESSION -u GNOME_KEYRING_CONTROL
                "${PROJECT_SOURCE_DIR}/scripts/lib/keyring-session" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${arg_TIMEOUT}
        LABELS "${arg_LABEL}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
        ENVIRONMENT_MODIFICATION "${ZELVIK_TEST_NO_PROXY}")
    if(arg_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
    endif()
endfunction()
