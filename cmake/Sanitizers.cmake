# flipper_sanitizers: compile and link flags for FLIPPER_SANITIZE (a comma
# separated list such as "address,undefined"); empty when it is unset. Every
# finding stops the program, so a test cannot pass over one.
add_library(flipper_sanitizers INTERFACE)
if(FLIPPER_SANITIZE)
    set(sanitize_flags -fsanitize=${FLIPPER_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_compile_options(flipper_sanitizers INTERFACE ${sanitize_flags})
    target_link_options(flipper_sanitizers INTERFACE ${sanitize_flags})
endif()
