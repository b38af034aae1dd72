# The version of the host's Qt headers (QT_VERSION_STR in QtCore/qconfig.h).
file(GLOB _zelvik_qt_dirs /usr/include/*-linux-gnu*/qt6)
find_file(_zelvik_qconfig QtCore/qconfig.h
    PATHS ${_zelvik_qt_dirs} /usr/include/qt6
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
set(PACKAGE_VERSION 0)
if(_zelvik_qconfig)
    file(STRINGS "${_zelvik_qconfig}" _zelvik_line REGEX "^#define QT_VERSION_STR ")
    string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" PACKAGE_VERSION "${_zelvik_line}")
endif()
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
    if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
        set(PACKAGE_VERSION_EXACT TRUE)
    endif()
endif()
