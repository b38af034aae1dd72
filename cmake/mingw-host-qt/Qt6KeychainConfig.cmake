# QtKeychain for the Windows compile-only build: the host's headers, staged
# alone in the build tree (their folder is /usr/include, whose glibc headers
# would shadow mingw's). Header-only target, nothing to link.
if(NOT TARGET qt6keychain)
    set(_zelvik_keychain_stage "${CMAKE_BINARY_DIR}/mingw-host-qt/include")
    file(COPY "/usr/include/qt6keychain" DESTINATION "${_zelvik_keychain_stage}")
    add_library(qt6keychain INTERFACE IMPORTED)
    set_target_properties(qt6keychain PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_zelvik_keychain_stage}"
        INTERFACE_LINK_LIBRARIES Qt6::Core)
endif()
set(Qt6Keychain_FOUND TRUE)
