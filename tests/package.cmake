# The .deb as a user installs it: built by CPack from this tree, unpacked into
# a scratch root and started under Xvfb (see package/test_package.cpp).
# A private D-Bus session and keyring of its own: the installed agent is a
# production build, so no token from another suite may ever reach it (it
# would then try to reach the real service).
zelvik_add_desktop_test(test_package SOURCES package/test_package.cpp TIMEOUT 300 LABEL package)
target_compile_definitions(test_package PRIVATE
    ZELVIK_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZELVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELVIK_PACKAGE_TRUSTED_ROOTS="${ZELVIK_TRUSTED_ROOTS}"
    ZELVIK_CPACK="${CMAKE_CPACK_COMMAND}"
    ZELVIK_PACKAGE_ARTIFACTS="${CMAKE_BINARY_DIR}/package-artifacts")
# CPack packs what the build made: the agent and the menu icon must be built.
add_dependencies(test_package zelvik-agent zelvik-agent-icon)

# No test double is linked into the agent: its symbol table names none of
# them (the doubles live in tests/doubles, a library only tests link). nm's
# own failure, or a table without the agent's own symbols (a stripped or
# wrong file), fails the test: "none found" must mean something.
add_test(NAME test_agent_has_no_doubles
    COMMAND sh -c [=[
        nm -C "$1" >"$2" || { echo "nm failed on $1"; exit 1; }
        grep -q 'ZelvikAgent::_on_print_request' "$2" || { echo "no agent symbol in the table of $1"; exit 1; }
        if grep -E 'SimSpooler|SimulatedRegistry|MemorySecretStore|ScratchDesktop|StoreTlsLayer' "$2"; then
            echo "a test double is linked into $1"; exit 1
        fi]=] sh $<TARGET_FILE:zelvik-agent> ${CMAKE_CURRENT_BINARY_DIR}/agent-symbols.txt)
set_tests_properties(test_agent_has_no_doubles PROPERTIES LABELS "package" TIMEOUT 60)
