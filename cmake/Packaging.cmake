# Installation and packages of the agent.
#   Debian: `cpack -G DEB` in the build tree gives zelvik-agent_<version>_<arch>.deb
#   Windows: `cpack -G NSIS` gives an installer (needs NSIS and a Windows Qt build)
#   Qt-free Windows cross build (ZELVIK_QT_FREE): the same installer around a
#   stand-in for the agent, made with Debian's makensis and exercised under
#   Wine by scripts/lib/wine-tests.
# See the README's "Packages" section.
include(GNUInstallDirs)
if(ZELVIK_QT_FREE AND NOT WIN32)
    return()   # the Qt-free build exists for the Windows cross build only
endif()
if(NOT ZELVIK_QT_FREE)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network WebSockets)
endif()

if(WIN32)
    # The agent looks for its data files beside the .exe on Windows
    # (installed_data_dir in src/resources.cpp): one flat folder.
    set(ZELVIK_INSTALL_BINDIR .)
    set(ZELVIK_INSTALL_DATADIR .)
else()
    # bin/zelvik-agent beside share/zelvik-agent/, as the build tree stages it.
    set(ZELVIK_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(ZELVIK_INSTALL_DATADIR ${ZELVIK_DATA_SUBDIR})
endif()

if(ZELVIK_QT_FREE)
    # No Qt for Windows on the build machine: a stand-in program made from the
    # agent's Qt-free code takes the agent's name (tests/wine).
    install(TARGETS zelvik-installer-standin RUNTIME DESTINATION ${ZELVIK_INSTALL_BINDIR})
else()
    install(TARGETS zelvik-agent RUNTIME DESTINATION ${ZELVIK_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/src/favicon.ico DESTINATION ${ZELVIK_INSTALL_DATADIR}/src)
install(FILES ${ZELVIK_TRUSTED_ROOTS} DESTINATION ${ZELVIK_INSTALL_DATADIR} RENAME trusted_roots.pem)

if(NOT WIN32)
    # Desktop menu entry and its icon (a PNG made from the agent's .ico at build time).
    add_executable(zelvik-icon-png ${PROJECT_SOURCE_DIR}/packaging/icon_png.cpp)
    target_link_libraries(zelvik-icon-png PRIVATE Qt6::Gui)
    set(ZELVIK_ICON_PNG ${PROJECT_BINARY_DIR}/packaging/zelvik-agent.png)
    add_custom_command(OUTPUT ${ZELVIK_ICON_PNG}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
        COMMAND zelvik-icon-png ${PROJECT_SOURCE_DIR}/src/favicon.ico ${ZELVIK_ICON_PNG}
        DEPENDS zelvik-icon-png ${PROJECT_SOURCE_DIR}/src/favicon.ico
        VERBATIM)
    add_custom_target(zelvik-agent-icon ALL DEPENDS ${ZELVIK_ICON_PNG})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelvik-agent.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${ZELVIK_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps)
elseif(NOT ZELVIK_QT_FREE)
    # Everything the agent loads goes beside the .exe: Qt looks for its
    # plugins in <exe folder>/<kind>/ and Windows for DLLs in the exe's folder.
    find_package(Qt6Keychain REQUIRED)
    if(MSVC)
        # A Qt for MSVC has windeployqt: let Qt's deploy script gather its
        # runtime, plus the keychain library, which windeployqt does not know.
        if(Qt6_VERSION VERSION_LESS 6.5)
            qt_generate_deploy_app_script(TARGET zelvik-agent FILENAME_VARIABLE _zelvik_deploy NO_UNSUPPORTED_PLATFORM_ERROR)
        else()
            qt_generate_deploy_app_script(TARGET zelvik-agent OUTPUT_SCRIPT _zelvik_deploy NO_UNSUPPORTED_PLATFORM_ERROR)
        endif()
        install(SCRIPT ${_zelvik_deploy})
        install(IMPORTED_RUNTIME_ARTIFACTS qt6keychain RUNTIME DESTINATION . LIBRARY DESTINATION .)
        set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
        include(InstallRequiredSystemLibraries)   # the MSVC runtime
    else()
        # MinGW: no windeployqt (Qt 6.4 builds it on Windows hosts only), so
        # the list is explicit. The modules are the ones zelvik_core links.
        install(IMPORTED_RUNTIME_ARTIFACTS
                Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::WebSockets qt6keychain
                RUNTIME DESTINATION . LIBRARY DESTINATION .)
        # Plugins: the platform, the tray icon's ICO decoder and the label
        # formats beyond Qt's built-in PNG/BMP, the TLS backend (schannel:
        # the one shipped, so Qt never picks an OpenSSL found elsewhere on the
        # PC), and the native widget style of the settings dialog.
        foreach(_plugin IN ITEMS platforms:QWindowsIntegrationPlugin
                                 imageformats:QICOPlugin imageformats:QJpegPlugin imageformats:QGifPlugin
                                 tls:QSchannelBackendPlugin styles:QWindowsVistaStylePlugin)
            string(REPLACE ":" ";" _plugin "${_plugin}")
            list(GET _plugin 0 _kind)
            list(GET _plugin 1 _name)
            if(NOT TARGET Qt6::${_name})
                message(FATAL_ERROR "Qt for Windows lacks the plugin ${_name}, which the agent needs")
            endif()
            install(FILES $<TARGET_FILE:Qt6::${_name}> DESTINATION ${_kind})
        endforeach()
        # The compiler's runtime, which the agent and Qt's DLLs share.
        foreach(_dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                            OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
                message(FATAL_ERROR "The compiler does not know where ${_dll} is (${_path})")
            endif()
            install(FILES "${_path}" DESTINATION .)
        endforeach()
    endif()
endif()

# Licences: the project's own (MIT) in every package, and the notices of the
# software of others that a package carries. The .deb carries none (it links
# Debian's own Qt and runtime), so its copyright file names the project's
# licence and nlohmann/json, compiled in. Windows ships Qt, QtKeychain and the
# mingw runtime beside the exe: their notices and licence texts go there too.
set(_zelvik_licences ${PROJECT_SOURCE_DIR}/packaging/licenses)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _zelvik_licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
    # CRLF for Notepad and the installer's licence page.
    function(zelvik_write_crlf path text)
        string(REPLACE "\r\n" "\n" text "${text}")
        string(REPLACE "\n" "\r\n" text "${text}")
        file(WRITE ${path} "${text}")
    endfunction()
    set(ZELVIK_LICENSE_TXT ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt)
    zelvik_write_crlf(${ZELVIK_LICENSE_TXT} "${_zelvik_licence}")
    set(CPACK_RESOURCE_FILE_LICENSE ${ZELVIK_LICENSE_TXT})
    install(FILES ${ZELVIK_LICENSE_TXT} DESTINATION .)
    if(NOT ZELVIK_QT_FREE)
        file(READ ${_zelvik_licences}/notices-windows.txt _notices)
        foreach(_part IN ITEMS
                "LGPL-3.0.txt|GNU Lesser General Public License, version 3 (Qt)"
                "GPL-3.0.txt|GNU General Public License, version 3 (Qt, GCC runtime libraries)"
                "GCC-RLE-3.1.txt|GCC Runtime Library Exception, version 3.1 (libstdc++, libgcc)"
                "QtKeychain-BSD.txt|BSD licence (QtKeychain)"
                "nlohmann-json-MIT.txt|MIT License (nlohmann/json)"
                "winpthreads.txt|MIT License and BSD-3-Clause (winpthreads)")
            string(REPLACE "|" ";" _part "${_part}")
            list(GET _part 0 _file)
            list(GET _part 1 _title)
            file(READ ${_zelvik_licences}/${_file} _text)
            string(APPEND _notices "\n==== ${_title} ====\n\n${_text}")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zelvik_licences}/${_file})
        endforeach()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zelvik_licences}/notices-windows.txt)
        zelvik_write_crlf(${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES.txt "${_notices}")
        install(FILES ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES.txt DESTINATION .)
    endif()
else()
    # Debian's machine-readable format; the licence text indented as it wants.
    string(REGEX REPLACE "\n$" "" _text "${_zelvik_licence}")
    string(REPLACE "\n\n" "\n.\n" _text "${_text}")
    string(REPLACE "\n" "\n " _text "${_text}")
    file(READ ${_zelvik_licences}/debian-copyright.in _copyright)
    string(REPLACE "@LICENSE_TEXT@" " ${_text}" _copyright "${_copyright}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zelvik_licences}/debian-copyright.in)
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/copyright "${_copyright}")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvik-agent)
endif()

set(CPACK_PACKAGE_NAME zelvik-agent)
set(CPACK_PACKAGE_VENDOR "Zelvik")
set(CPACK_PACKAGE_VERSION "${ZELVIK_VERSION}")   # the exe's version resource carries the same
set(CPACK_PACKAGE_CONTACT "Zelvik Agent maintainers <agent@zelvik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelvik Agent: tray agent that prints the labels the Zelvik service sends")
set(CPACK_PACKAGE_DESCRIPTION "Zelvik Agent lives in the system tray, keeps one connection to the Zelvik \
service and prints the 58x40 mm labels that the service sends to it.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Zelvik Agent")
set(CPACK_PACKAGE_EXECUTABLES zelvik-agent "Zelvik Agent")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)   # values reach the generators exactly as written here

# Debian: dependencies from the libraries the binary links (dpkg-shlibdeps,
# from dpkg-dev), plus what is only loaded at run time: QtKeychain opens
# libsecret by name, and Qt's X11 platform plugin is a plugin package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Windows: NSIS installer, one folder with the .exe and its data files.
set(CPACK_NSIS_PACKAGE_NAME "Zelvik Agent")
set(CPACK_NSIS_DISPLAY_NAME "Zelvik Agent")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")   # CPack picks it by itself for MSVC only
endif()
set(CPACK_NSIS_INSTALLED_ICON_NAME zelvik-agent.exe)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/src/favicon.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/src/favicon.ico)
# A 64-bit installer for the 64-bit agent: its uninstall entry lands in the
# native registry view, and it runs where only 64-bit Windows programs do
# (the Wine test). NSIS must have the amd64-unicode stubs (Debian's nsis does;
# the Windows download of NSIS 3 has only the x86 ones: set x86-unicode there).
set(ZELVIK_NSIS_TARGET amd64-unicode CACHE STRING "NSIS target of the Windows installer (amd64-unicode or x86-unicode)")
# The installer's file name as CPack makes it, for its version resource.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ZELVIK_INSTALLER_NAME "${CPACK_PACKAGE_NAME}-${ZELVIK_VERSION}-win64")
else()
    set(ZELVIK_INSTALLER_NAME "${CPACK_PACKAGE_NAME}-${ZELVIK_VERSION}-win32")
endif()
# The installer carries the agent's icon (above) and a version resource of
# its own, so inventory tools and Explorer name it.
# CPack's NSIS template puts CPACK_NSIS_DEFINES before its first section,
# where the target must be chosen; the project's own steps come with it.
set(CPACK_NSIS_DEFINES "Target ${ZELVIK_NSIS_TARGET}
!define ZELVIK_VERSION ${ZELVIK_VERSION}
!define ZELVIK_UNINSTALL_KEY \"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${CPACK_PACKAGE_INSTALL_DIRECTORY}\"
!include \"${PROJECT_SOURCE_DIR}/packaging/windows/agent.nsh\"
InstallDirRegKey HKLM \"Software\\${CPACK_PACKAGE_VENDOR}\\${CPACK_PACKAGE_INSTALL_DIRECTORY}\" \"\"
VIProductVersion ${ZELVIK_VERSION}.0
VIFileVersion ${ZELVIK_VERSION}.0
VIAddVersionKey ProductName \"Zelvik Agent\"
VIAddVersionKey CompanyName \"${CPACK_PACKAGE_VENDOR}\"
VIAddVersionKey FileDescription \"Zelvik Agent Setup\"
VIAddVersionKey FileVersion ${ZELVIK_VERSION}
VIAddVersionKey ProductVersion ${ZELVIK_VERSION}
VIAddVersionKey OriginalFilename ${ZELVIK_INSTALLER_NAME}.exe
VIAddVersionKey LegalCopyright \"Copyright (c) 2026 Zelvik\"")
# Upgrades and uninstalls close the running agent first; an upgrade runs the
# earlier uninstaller itself (CPack's own way of doing so, in .onInit, would
# run it before anything could keep the user's autostart value).
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL OFF)
# The provisioning flags are read first: a refused one changes nothing.
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "!insertmacro ZelvikBeforeFiles")
# The autostart entries would point at a removed program after uninstalling.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!insertmacro ZelvikUninstallSteps")
# The Add/Remove entry's size, folder and quiet uninstall; the agent started
# again after a silent upgrade, on request (/START) or from the finish page.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!insertmacro ZelvikFinishInstall")
set(CPACK_NSIS_MUI_FINISHPAGE_RUN zelvik-agent.exe)
# Code signing, decided when cpack runs: with a certificate in its
# environment (ZELVIK_SIGN_PKCS12, ZELVIK_SIGN_PASSWORD) the agent's exe, the
# uninstaller and the installer are signed; without one the installer is
# made exactly as before. The Qt-free stand-in is never shipped: not signed.
if(WIN32 AND NOT ZELVIK_QT_FREE)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/signing.cmake)
endif()

if(WIN32)
    set(CPACK_GENERATOR NSIS)
else()
    set(CPACK_GENERATOR DEB)
endif()
include(CPack)
