# A CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS, added by
# packaging/windows/signing.cmake only when a certificate is given): runs
# after CPack's own install into its staging tree, before makensis packs
# that tree, and signs the agent's exe there, so the installer carries and
# installs the signed one.
set(_exe "${CPACK_TEMPORARY_DIRECTORY}/zelvik-agent.exe")
if(NOT EXISTS "${_exe}")
    message(FATAL_ERROR "sign-staged: no zelvik-agent.exe in CPack's staging tree (${CPACK_TEMPORARY_DIRECTORY})")
endif()
execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/sign-file" "${_exe}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "sign-staged: signing ${_exe} failed")
endif()
