# The portable helper: the same program built to run on any Linux with glibc
# 2.31 or newer (Debian 11, Ubuntu 20.04, RHEL 9 and later), for x86-64 and
# arm64. It is what the npm package carries.
#
#   cmake --build --preset release --target portable-helpers
#
# writes build/release/portable/linux-x64/plovern-speech-helper and
# build/release/portable/linux-arm64/plovern-speech-helper (stripped), whose
# paths PLOVERN_PORTABLE_HELPER_X64 and PLOVERN_PORTABLE_HELPER_ARM64 hold for
# the packaging targets. Each is an inner build of the helper alone, against
# a Debian 11 root that scripts/make-root makes in build/roots/ (once; it
# needs root and the network the first time), with the toolchain files in
# cmake/toolchains/.
#
# What needs more than glibc 2.31 is the C++ runtime: it is linked in
# statically (so the system's libstdc++ version does not matter) while
# libgcc_s stays the system's, as unwinding through the C library's own
# frames wants. The few C-library symbols the static runtime still expects
# from a newer glibc come from src/glibc_compat/newer_libc.cpp.
if(PLOVERN_PORTABLE)
  # Inside the inner build.
  target_sources(plovern-speech-helper PRIVATE ${PROJECT_SOURCE_DIR}/src/glibc_compat/newer_libc.cpp)
  target_link_options(plovern-speech-helper PRIVATE -static-libstdc++)
  # The shipped binary: stripped; the unstripped one stays in the inner build.
  if(PLOVERN_PORTABLE_OUTPUT)
    add_custom_command(OUTPUT ${PLOVERN_PORTABLE_OUTPUT}
      COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${PLOVERN_PORTABLE_OUTPUT} $<TARGET_FILE:plovern-speech-helper>
      DEPENDS plovern-speech-helper
      VERBATIM)
    add_custom_target(portable-output DEPENDS ${PLOVERN_PORTABLE_OUTPUT})
  endif()
  return()
endif()

# Cross-building both needs an x86-64 machine (Debian's arm64 cross compiler
# runs there), and sanitizer builds would not make a shippable binary.
if(PLOVERN_SANITIZE OR NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  return()
endif()

include(ExternalProject)

# The voice model's weights are extracted once, by this build (npm and
# Debian's python3-onnx run on the host); the inner builds compile that source.
get_property(PLOVERN_VOICE_WEIGHTS_SOURCE GLOBAL PROPERTY PLOVERN_VOICE_WEIGHTS_SOURCE)

set(PLOVERN_ROOTS_DIR ${PROJECT_SOURCE_DIR}/build/roots)
set(PLOVERN_MAKE_ROOT ${PROJECT_SOURCE_DIR}/scripts/make-root)

# plovern_portable_helper(<node arch> <Debian arch> <toolchain>)
function(plovern_portable_helper arch debian_arch toolchain)
  set(root ${PLOVERN_ROOTS_DIR}/bullseye-${debian_arch})
  set(output ${CMAKE_BINARY_DIR}/portable/linux-${arch}/plovern-speech-helper)
  set(inner ${CMAKE_BINARY_DIR}/portable/build-${arch})
  # The root is checked before configuring and before every build: making it
  # again when it is gone costs nothing when it is there.
  ExternalProject_Add(portable-helper-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${inner}
    DOWNLOAD_COMMAND ""
    CONFIGURE_COMMAND ${PLOVERN_MAKE_ROOT} ${debian_arch} ${root}
      COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${inner} -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${toolchain}
        -DPLOVERN_SYSROOT=${root}
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DPLOVERN_WERROR=${PLOVERN_WERROR}
        -DPLOVERN_PORTABLE=ON
        -DPLOVERN_PORTABLE_OUTPUT=${output}
        -DPLOVERN_STATIC_CXX_RUNTIME=OFF
        -DPLOVERN_BUILD_TESTS=OFF
        -DPLOVERN_BUILD_BENCH=OFF
        -DPLOVERN_VOICE_WEIGHTS=${PLOVERN_VOICE_WEIGHTS_SOURCE}
    BUILD_COMMAND ${PLOVERN_MAKE_ROOT} ${debian_arch} ${root}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/portable/linux-${arch}
      COMMAND ${CMAKE_COMMAND} --build ${inner} --target portable-output
    BUILD_ALWAYS ON
    DEPENDS plovern_voice_weights
    BUILD_BYPRODUCTS ${output}
    # Not part of the default build: the roots need root and the network.
    EXCLUDE_FROM_ALL ON
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
endfunction()

plovern_portable_helper(x64 amd64 bullseye-x64.cmake)
plovern_portable_helper(arm64 arm64 bullseye-arm64.cmake)
add_custom_target(portable-helpers DEPENDS portable-helper-x64 portable-helper-arm64)

set(PLOVERN_PORTABLE_HELPER_X64 ${CMAKE_BINARY_DIR}/portable/linux-x64/plovern-speech-helper)
set(PLOVERN_PORTABLE_HELPER_ARM64 ${CMAKE_BINARY_DIR}/portable/linux-arm64/plovern-speech-helper)
set(PLOVERN_PORTABLE_ROOT_X64 ${PLOVERN_ROOTS_DIR}/bullseye-amd64)
set(PLOVERN_PORTABLE_ROOT_ARM64 ${PLOVERN_ROOTS_DIR}/bullseye-arm64)
