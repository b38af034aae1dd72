# nlohmann_json::nlohmann_json for the mingw cross build: the host's
# header-only copy, staged alone in the build tree so that /usr/include
# never reaches the cross compiler's include path.
if(NOT TARGET nlohmann_json::nlohmann_json)
    set(_zelvik_json_stage "${CMAKE_BINARY_DIR}/mingw-nlohmann_json/include")
    file(COPY "/usr/include/nlohmann" DESTINATION "${_zelvik_json_stage}")
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_zelvik_json_stage}")
endif()
set(nlohmann_json_FOUND TRUE)
