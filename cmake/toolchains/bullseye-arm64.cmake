# The portable helper for linux-arm64 (Debian's cross compiler
# g++-aarch64-linux-gnu): see bullseye.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PLOVERN_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/bullseye.cmake)
