# The programs built from the core: flipper itself, its dynamically linked
# twin for memcheck, the test builds that find the free store exhausted, and
# the dispatch proof's control.
#
# src/main.cpp is compiled once, into flipper_main, and linked into each
# program with the core, so that clang-tidy reads it once.

set(FLIPPER_CORE_SOURCES
    ${PROJECT_SOURCE_DIR}/src/count.cpp
    ${PROJECT_SOURCE_DIR}/src/flipper.cpp
    ${PROJECT_SOURCE_DIR}/src/run.cpp)
set(FLIPPER_MAIN_SOURCE ${PROJECT_SOURCE_DIR}/src/main.cpp)

add_library(flipper_core STATIC ${FLIPPER_CORE_SOURCES})
target_include_directories(flipper_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_features(flipper_core PUBLIC cxx_std_20)
target_link_libraries(flipper_core PRIVATE flipper_warnings PUBLIC flipper_layout flipper_sanitizers flipper_fuzzing)

add_library(flipper_main OBJECT ${FLIPPER_MAIN_SOURCE})
target_link_libraries(flipper_main PRIVATE flipper_core flipper_warnings)

## flipper_add_program(NAME [STATIC] [OWN_CORE] [ENTRY <file>] [SOURCES <file>...])
# NAME: the entry point and the core, with SOURCES beside them. STATIC: linked
# statically. OWN_CORE: the core and the entry point compiled anew for this
# program alone, with only the layout and the warnings, so that the caller can
# build them differently (the control). ENTRY: another entry point in place of
# src/main.cpp, on the shared core (a control that runs the ticks its own way).
function(flipper_add_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC;OWN_CORE" "ENTRY" "SOURCES")
    if(arg_ENTRY)
        add_executable(${name} ${arg_ENTRY} ${arg_SOURCES})
        target_link_libraries(${name} PRIVATE flipper_core flipper_warnings)
    elseif(arg_OWN_CORE)
        add_executable(${name} ${FLIPPER_MAIN_SOURCE} ${FLIPPER_CORE_SOURCES} ${arg_SOURCES})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
        target_compile_features(${name} PRIVATE cxx_std_20)
        target_link_libraries(${name} PRIVATE flipper_layout flipper_warnings)
        # The same sources as flipper_core's and flipper_main's, which
        # clang-tidy reads there.
        set_target_properties(${name} PROPERTIES CXX_CLANG_TIDY "")
    else()
        add_executable(${name} ${arg_SOURCES})
        target_link_libraries(${name} PRIVATE flipper_main flipper_core flipper_warnings)
    endif()
    if(arg_STATIC)
        target_link_options(${name} PRIVATE -static)
    endif()
endfunction()
