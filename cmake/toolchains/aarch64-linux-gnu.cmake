# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). The programs it makes run on this machine through
# qemu-aarch64 (Debian's qemu-user), which finds the target's C and C++
# runtime in the cross compiler's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QZ_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QZ_CROSS_TRIPLET}-g++)

set(QZ_CROSS_SYSROOT /usr/${QZ_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QZ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, test discovery and the build's own test steps run every program
# through the emulator. It tells the tests so in QZ_TEST_EMULATOR, which holds
# the command that starts a target program under it: a test program that
# starts copies of itself must go through it (the machine's kernel runs no
# target program itself).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QZ_CROSS_SYSROOT}
      -E "QZ_TEST_EMULATOR=qemu-aarch64 -L ${QZ_CROSS_SYSROOT}")
endif()
