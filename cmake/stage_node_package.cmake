# Run by the node-package target (cmake -P): stages the Node client and the
# helper binaries in STAGE_DIR and packs them with npm into DESTINATION.
# HELPERS lists <platform>-<arch>=<binary> pairs, comma-separated; each binary
# (already stripped) goes to prebuilds/<platform>-<arch>/.
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/bin)
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/README.md ${SOURCE_DIR}/index.js ${SOURCE_DIR}/index.d.ts
  DESTINATION ${STAGE_DIR})
file(COPY ${SOURCE_DIR}/bin/plovern-dictate.js DESTINATION ${STAGE_DIR}/bin)
# The helpers embed the voice model's weights: their licence goes with them.
file(COPY ${NOTICE} DESTINATION ${STAGE_DIR})

string(REPLACE "," ";" helpers "${HELPERS}")
foreach(entry IN LISTS helpers)
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "HELPERS entry is not <platform>-<arch>=<binary>: ${entry}")
  endif()
  set(binary ${STAGE_DIR}/prebuilds/${CMAKE_MATCH_1}/plovern-speech-helper)
  file(MAKE_DIRECTORY ${STAGE_DIR}/prebuilds/${CMAKE_MATCH_1})
  file(COPY_FILE ${CMAKE_MATCH_2} ${binary})
  file(CHMOD ${binary} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()

execute_process(
  COMMAND ${NPM} pack --silent --pack-destination ${DESTINATION}
  WORKING_DIRECTORY ${STAGE_DIR}
  COMMAND_ERROR_IS_FATAL ANY)
