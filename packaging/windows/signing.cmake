# CPack's project configuration file for the Windows installer
# (CPACK_PROJECT_CONFIG_FILE, set in cmake/Packaging.cmake): read by cpack
# itself, at packing time, so the certificate is handed to `cpack`, not to
# the configure step, and nothing of it lands in the build tree.
#
# With ZELVIK_SIGN_PKCS12 set in cpack's environment (a PKCS#12 file, its
# password in ZELVIK_SIGN_PASSWORD), the NSIS installer signs, with
# packaging/windows/sign-file (osslsigncode, Authenticode, no time stamp):
#   - zelvik-agent.exe in CPack's staging tree, before makensis packs it
#     (CPACK_PRE_BUILD_SCRIPTS: packaging/windows/sign-staged.cmake);
#   - Uninstall.exe, before makensis embeds it in the installer
#     (!uninstfinalize, NSIS 3.08), so the one the installer writes is signed;
#   - the installer, once makensis has written it (!finalize).
# Without ZELVIK_SIGN_PKCS12 this file changes nothing: the same script goes
# to makensis as before.
if(NOT CPACK_GENERATOR STREQUAL "NSIS" OR "$ENV{ZELVIK_SIGN_PKCS12}" STREQUAL "")
    return()
endif()
set(_zelvik_sign_file "${CMAKE_CURRENT_LIST_DIR}/sign-file")
if(NOT EXISTS "$ENV{ZELVIK_SIGN_PKCS12}")
    message(FATAL_ERROR "ZELVIK_SIGN_PKCS12=$ENV{ZELVIK_SIGN_PKCS12}: no such file (the code-signing certificate, PKCS#12)")
endif()
if(NOT DEFINED ENV{ZELVIK_SIGN_PASSWORD})
    message(FATAL_ERROR "ZELVIK_SIGN_PKCS12 is set but ZELVIK_SIGN_PASSWORD is not (the password of the PKCS#12 file)")
endif()
find_program(_zelvik_osslsigncode osslsigncode)
if(NOT _zelvik_osslsigncode)
    message(FATAL_ERROR "ZELVIK_SIGN_PKCS12 is set but osslsigncode is not installed (scripts/install-deps wine)")
endif()
message(STATUS "Signing zelvik-agent.exe, the uninstaller and the installer with $ENV{ZELVIK_SIGN_PKCS12}")
list(APPEND CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/sign-staged.cmake")
# makensis runs each command through the shell, %1 replaced by the file's
# path; "= 0": a signing that fails stops the build. CPack goes on after a
# pre-build script that failed, so makensis first checks that the staged exe
# (INST_DIR: CPack's staging tree) is signed; the defines come before the
# sections, where the files are packed.
string(APPEND CPACK_NSIS_DEFINES "
!system '\"${_zelvik_sign_file}\" --check \"\${INST_DIR}/zelvik-agent.exe\"' = 0
!uninstfinalize '\"${_zelvik_sign_file}\" \"%1\"' = 0
!finalize '\"${_zelvik_sign_file}\" \"%1\"' = 0")
