# Shared part of the cross toolchains: Debian's cross compilers for
# ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu, the target's libraries from their
# multiarch root, and qemu-user to run what the build makes (tests included).
# Debian 12: the [cross] group of .ci/packages.txt.
include(${CMAKE_CURRENT_LIST_DIR}/../Packages.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(flipper_cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
# Looked for without caching, before CMake takes them, so that the same
# command succeeds once the packages that the message names are installed
# (cmake/Prerequisites.cmake reads this file before project() does, so that
# the message comes alone). The message names the whole group, which the
# documentation installs for either cross build in one line.
set(flipper_cross_missing)
foreach(program ${flipper_cross_triple}-gcc ${flipper_cross_triple}-g++ qemu-${CMAKE_SYSTEM_PROCESSOR})
    find_program(flipper_cross_${program} ${program} NO_CACHE)
    if(NOT flipper_cross_${program})
        list(APPEND flipper_cross_missing ${program})
    endif()
endforeach()
if(flipper_cross_missing)
    list(JOIN flipper_cross_missing ", " flipper_cross_missing)
    flipper_group_packages(cross flipper_cross_packages)
    list(JOIN flipper_cross_packages " " flipper_cross_packages)
    message(FATAL_ERROR "Not found: ${flipper_cross_missing}, which the ${CMAKE_SYSTEM_PROCESSOR} cross build needs. "
                        "Debian 12: apt-get install ${flipper_cross_packages}")
endif()
set(CMAKE_C_COMPILER ${flipper_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${flipper_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${flipper_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(FLIPPER_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
# -L: the target's loader and shared libraries, for the programs not linked statically.
set(CMAKE_CROSSCOMPILING_EMULATOR ${FLIPPER_QEMU} -L /usr/${flipper_cross_triple})
