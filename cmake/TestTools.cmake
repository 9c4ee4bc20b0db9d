# The tools that the tests of the built programs need, found once for tests/
# and for the dispatch proof (proof/), each of which adds its own tests:
# flipper_find_test_tool() and flipper_tool_test(), python3, valgrind (natively)
# and GNU's binutils for the target, and the emulator of a cross build.

# How a test starts a program of the target: directly, or through the emulator
# of a cross build.
set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})

# Tests of the built programs that need outside tools. Every one is always
# registered: where its tool is missing, or where it cannot hold in this
# build, it reports itself skipped with the reason. Under
# FLIPPER_REQUIRE_TEST_TOOLS (on in CI) a missing tool fails the
# configuration instead, so that CI cannot pass over a test.
if(DEFINED ENV{CI})
    set(require_default ON)
else()
    set(require_default OFF)
endif()
option(FLIPPER_REQUIRE_TEST_TOOLS "Fail when a tool that a test needs is missing" ${require_default})

# The Debian 12 package of each tool that a test runs, for the messages that
# say it is missing.
set(flipper_tool_packages clang-format=clang-format groff=groff-base dpkg-deb=dpkg lintian=lintian
    valgrind=valgrind strace=strace objdump=binutils addr2line=binutils qemu-x86_64=qemu-user qemu-aarch64=qemu-user
    qemu-riscv64=qemu-user clang++=clang clang-tidy=clang-tidy aarch64-linux-gnu-g++=g++-aarch64-linux-gnu
    clang++-19=clang-19 llvm-ar-19=llvm-19)

# flipper_find_test_tool(VARIABLE NAME...): finds the tool, and sets
# VARIABLE_PROGRAM to its last name and VARIABLE_PACKAGE to its package. Not
# found, it is looked for again in the next configuration, so that it is used
# once installed.
function(flipper_find_test_tool variable)
    find_program(${variable} NAMES ${ARGN})
    list(GET ARGN -1 tool)
    set(${variable}_PROGRAM ${tool} PARENT_SCOPE)
    set(package ${tool})
    foreach(pair IN LISTS flipper_tool_packages)
        if(pair MATCHES "^([^=]+)=(.*)$" AND CMAKE_MATCH_1 STREQUAL tool)
            set(package ${CMAKE_MATCH_2})
        endif()
    endforeach()
    set(${variable}_PACKAGE ${package} PARENT_SCOPE)
    if(NOT ${variable} AND FLIPPER_REQUIRE_TEST_TOOLS)
        message(FATAL_ERROR "${tool} not found; the tests that need it cannot run. Debian 12: apt-get install ${package}")
    endif()
endfunction()

# flipper_tool_test(NAME TOOLS <variable>... [SKIP <reason>] LABELS <label>...
#                   [ENVIRONMENT <var=value>...] COMMAND <command>...)
function(flipper_tool_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SKIP" "TOOLS;LABELS;ENVIRONMENT;COMMAND")
    set(reason "${arg_SKIP}")
    foreach(tool IN LISTS arg_TOOLS)
        if(NOT reason AND NOT ${tool})
            set(program "${${tool}_PROGRAM}")
            if(NOT program)
                string(TOLOWER "${tool}" program)
                string(REPLACE "_" "-" program "${program}")
            endif()
            set(reason "needs ${program}, which was not found")
            if(${tool}_PACKAGE)
                string(APPEND reason " (Debian 12: apt-get install ${${tool}_PACKAGE})")
            endif()
        endif()
    endforeach()
    if(reason)
        add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
        set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}" SKIP_REGULAR_EXPRESSION "^skipped: ")
    else()
        add_test(NAME ${name} COMMAND ${arg_COMMAND})
        set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}" ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
endfunction()

find_package(Python3 3.9 COMPONENTS Interpreter)
if(NOT Python3_FOUND AND FLIPPER_REQUIRE_TEST_TOOLS)
    message(FATAL_ERROR "python3 not found; the dispatch proof and the table of command lines need it. "
                        "Debian 12: apt-get install python3")
endif()
set(PYTHON3 ${Python3_EXECUTABLE})
set(PYTHON3_PACKAGE python3)
if(NOT CMAKE_CROSSCOMPILING)
    flipper_find_test_tool(VALGRIND valgrind)
endif()
# flipper_gnu_binutil(VARIABLE TOOL): sets VARIABLE to CMake's TOOL for the
# target (CMAKE_VARIABLE), or to GNU's beside it where CMake chose LLVM's (for
# clang++): the proof reads GNU binutils' output.
function(flipper_gnu_binutil variable tool)
    set(found ${CMAKE_${variable}})
    if(NOT found OR found MATCHES "llvm-${tool}")
        flipper_find_test_tool(${variable}_GNU ${CMAKE_LIBRARY_ARCHITECTURE}-${tool} ${tool})
        set(found ${${variable}_GNU})
    endif()
    set(${variable} ${found} PARENT_SCOPE)
endfunction()
flipper_gnu_binutil(OBJDUMP objdump)
set(NM ${CMAKE_NM})
