# Run by the python-wheel target (cmake -P): stages the Python client with the
# helper binary in STAGE_DIR and builds the wheel WHEEL from it, offline.
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/plovern_speech/_bin)
file(GLOB sources ${SOURCE_DIR}/plovern_speech/*.py)
file(COPY ${sources} ${SOURCE_DIR}/plovern_speech/py.typed DESTINATION ${STAGE_DIR}/plovern_speech)
file(COPY ${SOURCE_DIR}/pyproject.toml ${SOURCE_DIR}/setup.py ${SOURCE_DIR}/README.md DESTINATION ${STAGE_DIR})
# The helper embeds the voice model's weights: their licence goes with it
# (setuptools puts NOTICE* in the wheel's metadata).
file(COPY ${NOTICE} DESTINATION ${STAGE_DIR})

set(binary ${STAGE_DIR}/plovern_speech/_bin/plovern-speech-helper)
file(COPY_FILE ${HELPER} ${binary})
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-unneeded ${binary} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(CHMOD ${binary} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

get_filename_component(destination ${WHEEL} DIRECTORY)
file(REMOVE ${WHEEL})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PLOVERN_VERSION=${VERSION} PLOVERN_WHEEL_PLATFORM=${PLATFORM}
    PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -m build --no-isolation --wheel --outdir ${destination} .
  WORKING_DIRECTORY ${STAGE_DIR}
  RESULT_VARIABLE status
  OUTPUT_FILE ${STAGE_DIR}/build.log
  ERROR_FILE ${STAGE_DIR}/build.log)
if(NOT status EQUAL 0 OR NOT EXISTS ${WHEEL})
  file(READ ${STAGE_DIR}/build.log log)
  message(FATAL_ERROR "building ${WHEEL} failed (${status}):\n${log}")
endif()
