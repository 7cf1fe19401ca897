# The Python client's wheels, one per architecture, each carrying the
# portable helper of its architecture:
#
#   cmake --build --preset release --target python-wheel
#
# writes build/release/plovern_speech-<version>-py3-none-manylinux_2_31_x86_64.whl
# and the _aarch64 one. They are built offline with Debian's python3-build,
# python3-setuptools and python3-wheel (no isolated environment, nothing
# fetched). The version is the project's (project(VERSION) above).
#
# The portable helpers come from the targets portable-helper-x64 and
# portable-helper-arm64 (paths in PLOVERN_PORTABLE_HELPER_X64/_ARM64). The
# wheels are set up once the whole tree is configured, so the order in which
# those targets and this file are added does not matter. Where a portable
# target is missing, the wheel of the build machine's own architecture
# carries the release helper instead (which needs the build machine's glibc,
# not 2.31, whatever its tag says), and the other one is not built.
set(PLOVERN_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Debian's Python, with its pytest, build, setuptools and wheel: runs the Python client's tests and builds its wheels")

if(PLOVERN_SANITIZE OR NOT EXISTS ${PROJECT_SOURCE_DIR}/clients/python/pyproject.toml OR NOT EXISTS ${PLOVERN_PYTHON})
  return()
endif()

set(PLOVERN_PYTHON_WHEEL_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/stage_python_wheel.cmake)

function(plovern_add_python_wheels)
  set(client_dir ${PROJECT_SOURCE_DIR}/clients/python)
  file(GLOB client_files CONFIGURE_DEPENDS ${client_dir}/plovern_speech/*.py)
  list(APPEND client_files ${client_dir}/plovern_speech/py.typed ${client_dir}/pyproject.toml
    ${client_dir}/setup.py ${client_dir}/README.md)

  set(wheels "")
  foreach(arch IN ITEMS x86_64 aarch64)
    if(arch STREQUAL "x86_64")
      set(portable_target portable-helper-x64)
      set(portable_path "${PLOVERN_PORTABLE_HELPER_X64}")
      set(host_pattern "^(x86_64|AMD64|amd64)$")
    else()
      set(portable_target portable-helper-arm64)
      set(portable_path "${PLOVERN_PORTABLE_HELPER_ARM64}")
      set(host_pattern "^(aarch64|arm64)$")
    endif()
    if(TARGET ${portable_target} AND portable_path)
      set(helper ${portable_path})
      set(helper_depends ${portable_target} ${portable_path})
      set(strip "")
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${host_pattern}")
      message(STATUS "python-wheel: no ${portable_target} target; the ${arch} wheel carries the "
        "release helper, which needs this machine's glibc rather than 2.31")
      set(helper $<TARGET_FILE:plovern-speech-helper>)
      set(helper_depends plovern-speech-helper)
      set(strip ${CMAKE_STRIP})
    else()
      message(STATUS "python-wheel: no ${portable_target} target; no ${arch} wheel")
      continue()
    endif()

    set(platform manylinux_2_31_${arch})
    set(wheel ${CMAKE_BINARY_DIR}/plovern_speech-${PROJECT_VERSION}-py3-none-${platform}.whl)
    add_custom_command(
      OUTPUT ${wheel}
      COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${client_dir}
        -DSTAGE_DIR=${CMAKE_BINARY_DIR}/python-wheel/${arch}
        -DHELPER=${helper}
        -DSTRIP=${strip}
        -DPLATFORM=${platform}
        -DVERSION=${PROJECT_VERSION}
        -DPYTHON=${PLOVERN_PYTHON}
        -DNOTICE=${PROJECT_SOURCE_DIR}/NOTICE
        -DWHEEL=${wheel}
        -P ${PLOVERN_PYTHON_WHEEL_SCRIPT}
      DEPENDS ${helper_depends} ${client_files} ${PROJECT_SOURCE_DIR}/NOTICE ${PLOVERN_PYTHON_WHEEL_SCRIPT}
      COMMENT "Building the Python wheel with the ${arch} helper: ${wheel}"
      VERBATIM)
    list(APPEND wheels ${wheel})
    if(arch STREQUAL "x86_64")
      set(x64_wheel ${wheel})
    endif()
  endforeach()
  add_custom_target(python-wheel DEPENDS ${wheels})

  # The wheel test installs the x86_64 wheel of this build, made first, into a
  # fresh virtual environment.
  if(PLOVERN_BUILD_TESTS AND x64_wheel AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_test(NAME python_client_wheel_build
      COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target python-wheel)
    set_tests_properties(python_client_wheel_build PROPERTIES FIXTURES_SETUP python_wheel LABELS "python")
    if(TARGET portable-helper-x64)
      # The portable helpers' own build runs as a test fixture: never two
      # builds of that inner tree at once.
      set_tests_properties(python_client_wheel_build PROPERTIES
        FIXTURES_REQUIRED portable_helpers TIMEOUT 1800)
    endif()
    add_test(NAME python_client_wheel
      COMMAND ${PLOVERN_PYTHON} -m pytest -q -p no:cacheprovider ${client_dir}/tests/test_wheel.py
      WORKING_DIRECTORY ${client_dir})
    set_tests_properties(python_client_wheel PROPERTIES
      FIXTURES_REQUIRED python_wheel
      ENVIRONMENT "PLOVERN_WHEEL=${x64_wheel};PYTHONDONTWRITEBYTECODE=1"
      LABELS "python"
      TIMEOUT 600)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL plovern_add_python_wheels)
