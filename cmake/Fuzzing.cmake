# flipper_fuzzing: with FLIPPER_FUZZ, the coverage instrumentation that
# libFuzzer steers by, for the code under test; empty otherwise.
add_library(flipper_fuzzing INTERFACE)
if(FLIPPER_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        flipper_group_packages(clang packages)
        list(JOIN packages " " packages)
        message(FATAL_ERROR "FLIPPER_FUZZ needs clang++ (libFuzzer). Debian 12: apt-get install ${packages}")
    endif()
    target_compile_options(flipper_fuzzing INTERFACE -fsanitize=fuzzer-no-link)
    flipper_check_links(fuzzer_link
        "#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, std::size_t) { return 0; }"
        -fsanitize=fuzzer)
    if(NOT fuzzer_link)
        flipper_runtime_packages(packages)
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link a program with -fsanitize=fuzzer: libFuzzer is "
                            "missing. Debian 12: apt-get install ${packages}")
    endif()
endif()
