# The tools that a configuration needs beyond CMake, checked before project()
# detects the compiler, and found without caching: a configuration that fails
# here leaves nothing behind, so the same command succeeds once the package
# that the message names is installed. A tool that project() itself fails to
# find stays recorded with the compiler in the build folder, and only
# `cmake --fresh` would forget it.
#
# A cross build's compilers and emulator are checked by its toolchain file.

# The Debian 12 packages that bring `compiler` (a name or a path): its line
# in cmake/matrix-compilers.txt, or else the package named after it.
function(flipper_compiler_packages compiler out)
    get_filename_component(name "${compiler}" NAME)
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/matrix-compilers.txt lines)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        separate_arguments(words UNIX_COMMAND "${line}")
        if(words)
            list(POP_FRONT words listed)
            if(listed STREQUAL name)
                list(JOIN words " " packages)
                set(${out} "${packages}" PARENT_SCOPE)
                return()
            endif()
        endif()
    endforeach()
    string(REGEX REPLACE "^clang\\+\\+" "clang" package "${name}")
    set(${out} "${package}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_TOOLCHAIN_FILE)
    # The compiler that project() will take: the cache's (a preset's), or CXX's.
    if(CMAKE_CXX_COMPILER)
        set(flipper_cxx "${CMAKE_CXX_COMPILER}")
    elseif(NOT "$ENV{CXX}" STREQUAL "")
        separate_arguments(flipper_cxx UNIX_COMMAND "$ENV{CXX}")
        list(GET flipper_cxx 0 flipper_cxx)
    endif()
    if(flipper_cxx)
        find_program(flipper_cxx_path NAMES "${flipper_cxx}" NO_CACHE)
        if(NOT flipper_cxx_path)
            flipper_compiler_packages("${flipper_cxx}" packages)
            message(FATAL_ERROR "The C++ compiler ${flipper_cxx} was not found. Debian 12: apt-get install ${packages}")
        endif()
    endif()

    # clang++ links with LTO through LLVM's archiver, found where CMake looks
    # for it: beside the compiler, then on PATH, by version.
    if(FLIPPER_LTO AND flipper_cxx_path)
        execute_process(COMMAND "${flipper_cxx_path}" --version OUTPUT_VARIABLE version ERROR_QUIET)
        if(version MATCHES "clang version ([0-9]+)\\.([0-9]+)")
            set(major ${CMAKE_MATCH_1})
            set(minor ${CMAKE_MATCH_2})
            get_filename_component(real "${flipper_cxx_path}" REALPATH)
            get_filename_component(real_dir "${real}" DIRECTORY)
            get_filename_component(dir "${flipper_cxx_path}" DIRECTORY)
            set(missing)
            foreach(tool ar ranlib)
                find_program(found NAMES llvm-${tool}-${major}.${minor} llvm-${tool}-${major} llvm-${tool}
                    HINTS ${real_dir} ${dir} NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CACHE)
                if(NOT found)
                    list(APPEND missing llvm-${tool}-${major})
                endif()
            endforeach()
            if(missing)
                list(JOIN missing " and " missing)
                message(FATAL_ERROR "Link-time optimisation with ${flipper_cxx} needs ${missing}, which were not "
                                    "found. Debian 12: apt-get install llvm-${major}")
            endif()
        endif()
    endif()
endif()

# What project() leaves to check: whether the compiler links `source` with
# `flags`, set in `result`, and checked anew in every configuration, so that a
# runtime installed since the last one is seen.
function(flipper_check_links result source)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "${ARGN}")
    list(JOIN CMAKE_REQUIRED_FLAGS " " CMAKE_REQUIRED_FLAGS)
    set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("${source}" flipper_check_${result})
    set(${result} ${flipper_check_${result}} PARENT_SCOPE)
    unset(flipper_check_${result} CACHE)
endfunction()

# The Debian 12 packages of the compiler's sanitizer and libFuzzer runtimes.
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
