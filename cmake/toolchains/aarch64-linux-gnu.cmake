# Cross-build for the platform's architecture (Linux on AArch64, glibc) with Debian's
# g++-aarch64-linux-gnu; the built tests run under qemu-user (qemu-aarch64), with the target's
# C and C++ runtime from /usr/aarch64-linux-gnu.
#
# GoogleTest for the target is built from Debian's googletest sources by build-aarch64-gtest.sh
# beside this file into TARSEL_AARCH64_DEPS (set by the aarch64 preset).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TARSEL_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${TARSEL_AARCH64_SYSROOT})
if(TARSEL_AARCH64_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TARSEL_AARCH64_DEPS})
endif()
# Programs (python3, node for the CTest registration) come from the build machine; libraries,
# headers and packages only from the target's folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Node-API is a set of C headers with no library to link: the build machine's serve the target.
set(TARSEL_NODE_API_INCLUDE_DIR /usr/include/node CACHE PATH "Folder holding node_api.h")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run.sh)
