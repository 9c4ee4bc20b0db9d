# Shared part of the cross toolchains: Debian's cross compilers for
# ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu, the target's libraries from their
# multiarch root, and qemu-user to run what the build makes (tests included).
# Debian 12: apt-get install g++-aarch64-linux-gnu g++-riscv64-linux-gnu qemu-user
set(CMAKE_SYSTEM_NAME Linux)
set(flipper_cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${flipper_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${flipper_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${flipper_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(FLIPPER_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
# -L: the target's loader and shared libraries, for the programs not linked statically.
set(CMAKE_CROSSCOMPILING_EMULATOR ${FLIPPER_QEMU} -L /usr/${flipper_cross_triple})
