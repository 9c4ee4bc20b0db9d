# The Debian 12 packages that a message for a missing tool names, read from
# the lists that the documentation and CI install from: the groups of
# .ci/packages.txt and the lines of cmake/matrix-compilers.txt. A message
# then names what the documentation gives for the path it stops, and changes
# with it (the missing_tool tests check it, preset by preset). Included by
# cmake/Prerequisites.cmake and by the cross toolchain files, which CMake
# also reads alone, in every try_compile.
include_guard(GLOBAL)

# Each function sets `out` to a list of packages.

# flipper_group_packages(group out): the packages of [group] in .ci/packages.txt.
function(flipper_group_packages group out)
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../.ci/packages.txt lines)
    set(current)
    set(packages)
    set(found OFF)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        if(line MATCHES "^\\[([^]]+)\\]")
            set(current "${CMAKE_MATCH_1}")
            if(current STREQUAL group)
                set(found ON)
            endif()
        elseif(current STREQUAL group)
            separate_arguments(words UNIX_COMMAND "${line}")
            list(APPEND packages ${words})
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "flipper_group_packages: .ci/packages.txt has no group [${group}]")
    endif()
    set(${out} "${packages}" PARENT_SCOPE)
endfunction()

# flipper_compiler_packages(compiler out): the packages that bring `compiler`
# (a name or a path) and the LLVM archiver of its LTO: its line in
# cmake/matrix-compilers.txt, or else the package named after it.
function(flipper_compiler_packages compiler out)
    get_filename_component(name "${compiler}" NAME)
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/matrix-compilers.txt lines)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        separate_arguments(words UNIX_COMMAND "${line}")
        if(words)
            list(POP_FRONT words listed)
            if(listed STREQUAL name)
                set(${out} "${words}" PARENT_SCOPE)
                return()
            endif()
        endif()
    endforeach()
    string(REGEX REPLACE "^clang\\+\\+" "clang" package "${name}")
    set(${out} "${package}" PARENT_SCOPE)
endfunction()

# flipper_archiver_packages(compiler major out): the package of the LLVM
# archiver that LTO with clang++ `compiler`, of LLVM `major`, needs: the llvm
# package on its line of cmake/matrix-compilers.txt (llvm for clang++,
# llvm-19 for clang++-19), or else llvm-`major`.
function(flipper_archiver_packages compiler major out)
    flipper_compiler_packages("${compiler}" packages)
    list(FILTER packages INCLUDE REGEX "^llvm(-[0-9]+)?$")
    if(NOT packages)
        set(packages llvm-${major})
    endif()
    set(${out} "${packages}" PARENT_SCOPE)
endfunction()

# flipper_runtime_packages(out): the packages of the sanitizer and libFuzzer
# runtimes of the compiler that project() found.
function(flipper_runtime_packages out)
    string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(${out} "libgcc-${major}-dev" PARENT_SCOPE)
    elseif(major EQUAL 15)
        set(${out} "libclang-common-15-dev" PARENT_SCOPE)
    else()
        set(${out} "libclang-rt-${major}-dev" PARENT_SCOPE)
    endif()
endfunction()
