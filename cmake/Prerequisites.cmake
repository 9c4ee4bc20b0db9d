# The tools that a configuration needs beyond CMake, checked before project()
# detects the compiler, and found without caching: a configuration that fails
# here leaves nothing behind, so the same command succeeds once the packages
# that the message names are installed. A tool that project() itself fails to
# find stays recorded with the compiler in the build folder, and only
# `cmake --fresh` would forget it. Every tool missing here is named in one
# message, with the packages of them all, so that one install is enough.

include(${CMAKE_CURRENT_LIST_DIR}/Packages.cmake)

function(flipper_check_prerequisites)
    set(missing)
    set(packages)
    if(CMAKE_TOOLCHAIN_FILE)
        # A cross build's compilers and emulator are checked by its toolchain
        # file. project() reads it where a message(FATAL_ERROR) does not stop
        # CMake, which goes on to report the generator and the compiler that
        # it could not set up; read first here, in this function's scope, our
        # own toolchain files stop the configuration with their message alone.
        get_filename_component(toolchain_dir "${CMAKE_TOOLCHAIN_FILE}" DIRECTORY)
        if(toolchain_dir STREQUAL "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/toolchains")
            include(${CMAKE_TOOLCHAIN_FILE})
        endif()
    else()
        # The compiler that project() will take: the cache's (a preset's), or CXX's.
        if(CMAKE_CXX_COMPILER)
            set(cxx "${CMAKE_CXX_COMPILER}")
        elseif(NOT "$ENV{CXX}" STREQUAL "")
            separate_arguments(cxx UNIX_COMMAND "$ENV{CXX}")
            list(GET cxx 0 cxx)
        endif()
        if(cxx)
            find_program(cxx_path NAMES "${cxx}" NO_CACHE)
            if(NOT cxx_path)
                list(APPEND missing "the C++ compiler ${cxx}")
                # Outside the matrix, clang++ is the clang presets' compiler,
                # whose group brings the sanitizer and libFuzzer runtimes that
                # they need beside it.
                get_filename_component(name "${cxx}" NAME)
                if(name STREQUAL "clang++" AND NOT DEFINED FLIPPER_MATRIX_COMPILER)
                    flipper_group_packages(clang cxx_packages)
                else()
                    flipper_compiler_packages("${cxx}" cxx_packages)
                endif()
                list(APPEND packages ${cxx_packages})
            endif()
        endif()

        # clang++ links with LTO through LLVM's archiver, found where CMake
        # looks for it: beside the compiler, then on PATH, by version. An
        # unversioned llvm-ar of another LLVM (Debian's llvm, which is
        # clang++'s) is what CMake would take, and it cannot read this
        # compiler's objects: it does not count.
        if(FLIPPER_LTO AND cxx_path)
            execute_process(COMMAND "${cxx_path}" --version OUTPUT_VARIABLE version ERROR_QUIET)
            if(version MATCHES "clang version ([0-9]+)\\.([0-9]+)")
                set(major ${CMAKE_MATCH_1})
                set(minor ${CMAKE_MATCH_2})
                get_filename_component(real "${cxx_path}" REALPATH)
                get_filename_component(real_dir "${real}" DIRECTORY)
                get_filename_component(dir "${cxx_path}" DIRECTORY)
                set(archivers)
                foreach(tool ar ranlib)
                    find_program(${tool}_path NAMES llvm-${tool}-${major}.${minor} llvm-${tool}-${major} llvm-${tool}
                        HINTS ${real_dir} ${dir} NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CACHE)
                    if(${tool}_path)
                        execute_process(COMMAND "${${tool}_path}" --version OUTPUT_VARIABLE tool_version ERROR_QUIET)
                    endif()
                    if(NOT tool_version MATCHES "LLVM version ${major}\\.")
                        list(APPEND archivers llvm-${tool}-${major})
                    endif()
                    unset(tool_version)
                endforeach()
                if(archivers)
                    list(JOIN archivers " and " archivers)
                    list(APPEND missing "${archivers}, which link-time optimisation with ${cxx} needs")
                    flipper_archiver_packages("${cxx}" ${major} archiver_packages)
                    list(APPEND packages ${archiver_packages})
                endif()
            endif()
        endif()
    endif()

    # The tidy preset's clang-tidy, which CMake runs only in the build: missing,
    # every compile would fail there, naming no package. Debian names the
    # package after the program (clang-tidy, clang-tidy-19).
    if(CMAKE_CXX_CLANG_TIDY)
        set(tidy ${CMAKE_CXX_CLANG_TIDY})
        list(POP_FRONT tidy tidy_program)
        find_program(tidy_path NAMES "${tidy_program}" NO_CACHE)
        if(tidy_path)
            # The build runs the one found here.
            set(CMAKE_CXX_CLANG_TIDY "${tidy_path}" ${tidy} PARENT_SCOPE)
        else()
            list(APPEND missing "${tidy_program}, which CMAKE_CXX_CLANG_TIDY runs on every source")
            get_filename_component(name "${tidy_program}" NAME)
            list(APPEND packages ${name})
        endif()
    endif()

    if(missing)
        list(JOIN missing "; " missing)
        list(REMOVE_DUPLICATES packages)
        list(JOIN packages " " packages)
        message(FATAL_ERROR "Not found: ${missing}. Debian 12: apt-get install ${packages}")
    endif()
endfunction()
flipper_check_prerequisites()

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
