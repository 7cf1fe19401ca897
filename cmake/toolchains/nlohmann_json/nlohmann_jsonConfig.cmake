# nlohmann-json for the portable build (see bullseye.cmake): the build
# machine's headers, seen through a folder that holds nothing else.
set(plovern_json_include ${CMAKE_BINARY_DIR}/nlohmann-json-include)
if(NOT EXISTS ${plovern_json_include}/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${plovern_json_include})
  file(CREATE_LINK /usr/include/nlohmann ${plovern_json_include}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${plovern_json_include})
endif()
