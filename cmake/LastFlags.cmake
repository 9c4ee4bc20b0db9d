# FLIPPER_LAST_FLAGS_FILE: a response file of flags (GCC's and Clang's @FILE:
# words separated by white space, a backslash taking the next character as
# it is) put after every other flag on every C++ compile and link line, so
# that they are the ones the compiler obeys: -O0 after the build type's -O3,
# -falign-functions=16 after the pinned layout's 64, -std=c++23 after the one
# the compile features ask for. compare builds each variant with its flags
# there. The compiler reads the file itself: no shell, no build tool and no
# CMake list parses the flags, so a flag holds whatever characters it holds
# (a quote, a dollar, a semicolon, a space). The file is copied into the
# build folder, and a change to it configures the build again.
set(FLIPPER_LAST_FLAGS_FILE "" CACHE FILEPATH
    "A response file of flags after every other flag on each C++ compile and link line")
if(NOT FLIPPER_LAST_FLAGS_FILE STREQUAL "")
    if(NOT EXISTS "${FLIPPER_LAST_FLAGS_FILE}")
        message(FATAL_ERROR "FLIPPER_LAST_FLAGS_FILE: no such file: ${FLIPPER_LAST_FLAGS_FILE}")
    endif()
    configure_file("${FLIPPER_LAST_FLAGS_FILE}" "${CMAKE_BINARY_DIR}/last-flags.rsp" COPYONLY)
    if(CMAKE_GENERATOR MATCHES "Ninja")
        # Ninja runs every command in the build folder: the rules name the file there, and no path that a
        # shell or Ninja would read differently reaches them.
        set(last_flags "@last-flags.rsp")
    elseif(CMAKE_BINARY_DIR MATCHES "^[A-Za-z0-9_./+=,:%-]+$")
        set(last_flags "@${CMAKE_BINARY_DIR}/last-flags.rsp")
    else()
        message(FATAL_ERROR "FLIPPER_LAST_FLAGS_FILE with the ${CMAKE_GENERATOR} generator needs a build folder "
                            "whose path holds no space or other character a shell reads: ${CMAKE_BINARY_DIR}")
    endif()
    string(APPEND CMAKE_CXX_COMPILE_OBJECT " ${last_flags}")
    string(APPEND CMAKE_CXX_LINK_EXECUTABLE " ${last_flags}")
endif()
