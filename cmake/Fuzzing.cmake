# flipper_fuzzing: with FLIPPER_FUZZ, the coverage instrumentation that
# libFuzzer steers by, for the code under test; empty otherwise.
add_library(flipper_fuzzing INTERFACE)
if(FLIPPER_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "FLIPPER_FUZZ needs clang++ (libFuzzer)")
    endif()
    target_compile_options(flipper_fuzzing INTERFACE -fsanitize=fuzzer-no-link)
endif()
