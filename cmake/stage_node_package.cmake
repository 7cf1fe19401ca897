# Run by the node-package target (cmake -P): stages the Node client and the
# helper binary in STAGE_DIR and packs them with npm into DESTINATION.
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/bin ${STAGE_DIR}/prebuilds/${PLATFORM})
file(COPY ${SOURCE_DIR}/README.md ${SOURCE_DIR}/index.js ${SOURCE_DIR}/index.d.ts DESTINATION ${STAGE_DIR})
file(COPY ${SOURCE_DIR}/bin/plovern-dictate.js DESTINATION ${STAGE_DIR}/bin)

# The package holds the binary of this machine only; say so to npm.
file(READ ${SOURCE_DIR}/package.json manifest)
string(JSON manifest SET "${manifest}" cpu "[\"${ARCH}\"]")
file(WRITE ${STAGE_DIR}/package.json "${manifest}\n")

set(binary ${STAGE_DIR}/prebuilds/${PLATFORM}/plovern-speech-helper)
file(COPY_FILE ${HELPER} ${binary})
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-unneeded ${binary} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(CHMOD ${binary} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

execute_process(
  COMMAND ${NPM} pack --silent --pack-destination ${DESTINATION}
  WORKING_DIRECTORY ${STAGE_DIR}
  COMMAND_ERROR_IS_FATAL ANY)
