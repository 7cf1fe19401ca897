# The portable helper for linux-x64: see bullseye.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLOVERN_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/bullseye.cmake)
