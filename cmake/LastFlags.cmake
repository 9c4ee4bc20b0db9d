# FLIPPER_LAST_FLAGS: flags put after every other flag on every C++ compile
# and link line, so that they are the ones the compiler obeys: -O0 after the
# build type's -O3, -falign-functions=16 after the pinned layout's 64,
# -std=c++23 after the one the compile features ask for. compare builds each
# variant with its flags here. A string, quoted as for a POSIX shell, since the
# build tool hands the line to one. Later than CMAKE_CXX_FLAGS, which CMake
# puts before the build type's flags and every target's own.
set(FLIPPER_LAST_FLAGS "" CACHE STRING "Flags after every other flag on each C++ compile and link line")
if(NOT FLIPPER_LAST_FLAGS STREQUAL "")
    string(APPEND CMAKE_CXX_COMPILE_OBJECT " ${FLIPPER_LAST_FLAGS}")
    string(APPEND CMAKE_CXX_LINK_EXECUTABLE " ${FLIPPER_LAST_FLAGS}")
endif()
