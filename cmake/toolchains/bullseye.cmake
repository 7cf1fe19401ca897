# Shared by bullseye-x64.cmake and bullseye-arm64.cmake: Debian 12's g++ 12
# building against a Debian 11 root (PLOVERN_SYSROOT, made by
# scripts/make-root), so that the program needs only what glibc 2.31 offers.
#
# The compiler's own parts stay: the C++ headers, its built-in headers,
# crtbegin/crtend, libgcc and libstdc++.a (linked statically; see
# cmake/portable.cmake). Everything of the C library comes from the root.
# The cross compiler searches its own target folder (/usr/<triplet>, Debian 12's
# arm64 C library) before any sysroot, so the search paths are spelled out
# instead of left to the driver: -nostdinc and the header folders in order,
# -B for the C library's start files and -L for its libraries, both searched
# before the driver's own folders.
#
# Expects PLOVERN_TRIPLET and CMAKE_SYSTEM_PROCESSOR from the including file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${PLOVERN_TRIPLET}-g++-12)

if(NOT PLOVERN_SYSROOT OR NOT EXISTS ${PLOVERN_SYSROOT}/usr/include/stdio.h)
  message(FATAL_ERROR "PLOVERN_SYSROOT must name a Debian 11 root with libc6-dev (scripts/make-root)")
endif()
# Try-compiles (compiler checks, FindThreads) run with the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLOVERN_SYSROOT)

set(CMAKE_SYSROOT ${PLOVERN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${PLOVERN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# nlohmann-json is header-only and not in the root: the folder below holds a
# package configuration that offers the build machine's nlohmann headers
# alone (its /usr/include would bring Debian 12's C library headers along).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "" FORCE)

# The compiler's C++ header folders, in its own order, from its search list.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v -x c++ /dev/null
  OUTPUT_QUIET ERROR_VARIABLE plovern_search COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[^\n]*" plovern_cxx_dirs "${plovern_search}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE plovern_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(plovern_flags -nostdinc)
foreach(dir IN LISTS plovern_cxx_dirs plovern_gcc_include)
  string(STRIP "${dir}" dir)
  list(APPEND plovern_flags -isystem ${dir})
endforeach()
list(APPEND plovern_flags
  -isystem ${PLOVERN_SYSROOT}/usr/include/${PLOVERN_TRIPLET}
  -isystem ${PLOVERN_SYSROOT}/usr/include)
list(JOIN plovern_flags " " plovern_flags)
set(CMAKE_CXX_FLAGS_INIT "${plovern_flags}")

set(plovern_link_flags
  -B${PLOVERN_SYSROOT}/usr/lib/${PLOVERN_TRIPLET}/
  -L${PLOVERN_SYSROOT}/lib/${PLOVERN_TRIPLET}
  -L${PLOVERN_SYSROOT}/usr/lib/${PLOVERN_TRIPLET})
list(JOIN plovern_link_flags " " plovern_link_flags)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${plovern_link_flags}")
