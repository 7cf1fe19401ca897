# The npm package of the Node client with the helper binaries inside, so that
# an app developer gets both with `npm install`:
#
#   cmake --build --preset release --target node-package
#
# writes build/release/plovern-speech-client-<version>.tgz. It carries the
# portable helpers (cmake/portable.cmake) for linux-x64 and linux-arm64 in
# prebuilds/<platform>-<arch>/, where the client looks for the one that fits
# process.arch; they need glibc 2.31 or newer and nothing else but the C
# library's own libraries and libgcc_s. Builds that cannot make the portable
# helpers (sanitizers, a machine that is not x86-64) do not offer the target.
find_program(PLOVERN_NPM npm)
if(NOT PLOVERN_NPM OR NOT TARGET portable-helpers OR NOT EXISTS ${PROJECT_SOURCE_DIR}/clients/node/package.json)
  return()
endif()

set(plovern_client_dir ${PROJECT_SOURCE_DIR}/clients/node)
file(READ ${plovern_client_dir}/package.json plovern_client_manifest)
string(JSON PLOVERN_CLIENT_VERSION GET "${plovern_client_manifest}" version)
# The tarball is named after it: a changed version must reconfigure.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${plovern_client_dir}/package.json)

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
    -DHELPERS=linux-x64=${PLOVERN_PORTABLE_HELPER_X64},linux-arm64=${PLOVERN_PORTABLE_HELPER_ARM64}
    -DNPM=${PLOVERN_NPM}
    -DNOTICE=${PROJECT_SOURCE_DIR}/NOTICE
    -DDESTINATION=${CMAKE_BINARY_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/stage_node_package.cmake
  DEPENDS portable-helpers ${PLOVERN_PORTABLE_HELPER_X64} ${PLOVERN_PORTABLE_HELPER_ARM64} ${plovern_client_files} ${PROJECT_SOURCE_DIR}/NOTICE ${CMAKE_CURRENT_LIST_DIR}/stage_node_package.cmake
  COMMENT "Packing the Node client with the helper: ${PLOVERN_NODE_PACKAGE}"
  VERBATIM)
add_custom_target(node-package DEPENDS ${PLOVERN_NODE_PACKAGE})
