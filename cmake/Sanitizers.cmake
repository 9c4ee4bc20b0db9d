# flipper_sanitizers: compile and link flags for FLIPPER_SANITIZE (a comma
# separated list such as "address,undefined"); empty when it is unset. Every
# finding stops the program, so a test cannot pass over one.
add_library(flipper_sanitizers INTERFACE)
if(FLIPPER_SANITIZE)
    set(sanitize_flags -fsanitize=${FLIPPER_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_compile_options(flipper_sanitizers INTERFACE ${sanitize_flags})
    target_link_options(flipper_sanitizers INTERFACE ${sanitize_flags})
    flipper_check_links(sanitizers_link "int main() { return 0; }" ${sanitize_flags})
    if(NOT sanitizers_link)
        flipper_runtime_packages(packages)
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link a program with -fsanitize=${FLIPPER_SANITIZE}: "
                            "its runtimes are missing. Debian 12: apt-get install ${packages}")
    endif()
endif()
