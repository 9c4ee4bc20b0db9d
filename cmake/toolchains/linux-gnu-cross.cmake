# Shared part of the cross toolchains: Debian's cross compilers for
# ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu, the target's libraries from their
# multiarch root, and qemu-user to run what the build makes (tests included).
# Debian 12: apt-get install g++-aarch64-linux-gnu g++-riscv64-linux-gnu qemu-user googletest
set(CMAKE_SYSTEM_NAME Linux)
set(flipper_cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
# Looked for without caching, before CMake takes them, so that the same
# command succeeds once the package that the message names is installed.
foreach(compiler gcc g++)
    find_program(flipper_cross_compiler ${flipper_cross_triple}-${compiler} NO_CACHE)
    if(NOT flipper_cross_compiler)
        message(FATAL_ERROR "The cross compiler ${flipper_cross_triple}-${compiler} was not found. "
                            "Debian 12: apt-get install g++-${flipper_cross_triple}")
    endif()
endforeach()
set(CMAKE_C_COMPILER ${flipper_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${flipper_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${flipper_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(FLIPPER_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(NOT FLIPPER_QEMU)
    message(FATAL_ERROR "qemu-${CMAKE_SYSTEM_PROCESSOR}, which runs what this build makes, was not found. "
                        "Debian 12: apt-get install qemu-user")
endif()
# -L: the target's loader and shared libraries, for the programs not linked statically.
set(CMAKE_CROSSCOMPILING_EMULATOR ${FLIPPER_QEMU} -L /usr/${flipper_cross_triple})
