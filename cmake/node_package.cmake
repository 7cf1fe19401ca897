# The npm package of the Node client with the helper binary inside, so that an
# app developer gets both with `npm install`:
#
#   cmake --build --preset release --target node-package
#
# writes build/release/plovern-speech-client-<version>.tgz. The binary goes
# to prebuilds/<platform>-<arch>/, where the client looks for it. It links
# the C++ runtime statically and needs only the C library, so sanitizer
# builds (which need their own runtimes) do not offer the target.
find_program(PLOVERN_NPM npm)
if(NOT PLOVERN_NPM OR PLOVERN_SANITIZE OR NOT EXISTS ${PROJECT_SOURCE_DIR}/clients/node/package.json)
  return()
endif()

set(plovern_client_dir ${PROJECT_SOURCE_DIR}/clients/node)
file(READ ${plovern_client_dir}/package.json plovern_client_manifest)
string(JSON PLOVERN_CLIENT_VERSION GET "${plovern_client_manifest}" version)

# Node's names for the machine (process.arch).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(plovern_node_arch x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(plovern_node_arch arm64)
else()
  set(plovern_node_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(PLOVERN_NODE_PACKAGE ${CMAKE_BINARY_DIR}/plovern-speech-client-${PLOVERN_CLIENT_VERSION}.tgz)
set(plovern_client_files
  ${plovern_client_dir}/package.json
  ${plovern_client_dir}/README.md
  ${plovern_client_dir}/index.js
  ${plovern_client_dir}/index.d.ts
  ${plovern_client_dir}/bin/plovern-dictate.js)
add_custom_command(
  OUTPUT ${PLOVERN_NODE_PACKAGE}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${plovern_client_dir}
    -DSTAGE_DIR=${CMAKE_BINARY_DIR}/node-package
    -DHELPER=$<TARGET_FILE:plovern-speech-helper>
    -DSTRIP=${CMAKE_STRIP}
    -DPLATFORM=linux-${plovern_node_arch}
    -DARCH=${plovern_node_arch}
    -DNPM=${PLOVERN_NPM}
    -DDESTINATION=${CMAKE_BINARY_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/stage_node_package.cmake
  DEPENDS plovern-speech-helper ${plovern_client_files} ${CMAKE_CURRENT_LIST_DIR}/stage_node_package.cmake
  COMMENT "Packing the Node client with the helper: ${PLOVERN_NODE_PACKAGE}"
  VERBATIM)
add_custom_target(node-package DEPENDS ${PLOVERN_NODE_PACKAGE})
