# Qt6 for the Windows compile-only build (ZELVIK_WINDOWS_COMPILE_ONLY): there
# is no Qt for Windows on this machine, so this stands in for Qt's CMake
# package with the host's Qt 6 headers and moc. Header-only targets: enough to
# compile every source for Windows, nothing to link against. Qt's headers are
# target-independent (Q_OS_WIN comes from the compiler's _WIN32); the
# definitions are the ones Qt's own package gives a MinGW build.
if(NOT TARGET Qt6::Core)
    file(GLOB _zelvik_qt_dirs /usr/include/*-linux-gnu*/qt6)   # Debian: one per host architecture
    find_path(ZELVIK_HOST_QT_INCLUDE_DIR QtCore/qglobal.h
        PATHS ${_zelvik_qt_dirs} /usr/include/qt6
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
        DOC "The host's Qt 6 header folder (holding QtCore/, QtGui/, ...)")
    find_program(ZELVIK_HOST_QT_MOC moc
        PATHS /usr/lib/qt6/libexec /usr/lib/x86_64-linux-gnu/qt6/libexec
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
        DOC "The host's Qt 6 moc")
    if(NOT ZELVIK_HOST_QT_INCLUDE_DIR OR NOT ZELVIK_HOST_QT_MOC)
        set(Qt6_FOUND FALSE)
        set(Qt6_NOT_FOUND_MESSAGE "the host's Qt 6 headers or moc are missing (qt6-base-dev)")
        return()
    endif()

    add_executable(Qt6::moc IMPORTED)
    set_target_properties(Qt6::moc PROPERTIES IMPORTED_LOCATION "${ZELVIK_HOST_QT_MOC}")

    # Imported targets: their folders are system include folders, so only the
    # project's own code has to be free of warnings.
    add_library(Qt6::Core INTERFACE IMPORTED)
    set_target_properties(Qt6::Core PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${ZELVIK_HOST_QT_INCLUDE_DIR};${ZELVIK_HOST_QT_INCLUDE_DIR}/QtCore"
        INTERFACE_COMPILE_DEFINITIONS "UNICODE;_UNICODE;WIN32;WIN64;_WIN64;MINGW_HAS_SECURE_API=1;QT_CORE_LIB;$<$<NOT:$<CONFIG:Debug>>:QT_NO_DEBUG>"
        INTERFACE_QT_MAJOR_VERSION 6)
    foreach(_zelvik_module Gui Widgets Network WebSockets)
        string(TOUPPER ${_zelvik_module} _zelvik_upper)
        add_library(Qt6::${_zelvik_module} INTERFACE IMPORTED)
        set_target_properties(Qt6::${_zelvik_module} PROPERTIES
            INTERFACE_INCLUDE_DIRECTORIES "${ZELVIK_HOST_QT_INCLUDE_DIR}/Qt${_zelvik_module}"
            INTERFACE_COMPILE_DEFINITIONS "QT_${_zelvik_upper}_LIB"
            INTERFACE_LINK_LIBRARIES Qt6::Core)
    endforeach()
    set_property(TARGET Qt6::Widgets APPEND PROPERTY INTERFACE_LINK_LIBRARIES Qt6::Gui)
    set_property(TARGET Qt6::WebSockets APPEND PROPERTY INTERFACE_LINK_LIBRARIES Qt6::Network)
endif()

# AUTOMOC reads the major version from here.
set(Qt6Core_VERSION_MAJOR 6)
set(Qt6Core_VERSION_MINOR ${Qt6_VERSION_MINOR})
set(Qt6_FOUND TRUE)
foreach(_zelvik_module IN LISTS Qt6_FIND_COMPONENTS)
    if(TARGET Qt6::${_zelvik_module})
        set(Qt6${_zelvik_module}_FOUND TRUE)
        set(Qt6_${_zelvik_module}_FOUND TRUE)
    else()
        set(Qt6_${_zelvik_module}_FOUND FALSE)
        set(Qt6_FOUND FALSE)
        set(Qt6_NOT_FOUND_MESSAGE "no stand-in for the Qt module ${_zelvik_module}")
    endif()
endforeach()
