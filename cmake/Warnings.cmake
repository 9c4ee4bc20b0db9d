# flipper_warnings: the project's warning set, linked PRIVATE by each of its
# targets so that nothing leaks into the flags of other projects.
add_library(flipper_warnings INTERFACE)
target_compile_options(flipper_warnings INTERFACE
    -Wall
    -Wextra
    -Wpedantic
    -Wconversion
    -Wsign-conversion
    -Wshadow
    -Wnon-virtual-dtor
    -Wold-style-cast
    -Woverloaded-virtual
    -Wcast-align
    -Wnull-dereference
    -Wdouble-promotion
    -Wformat=2
    -Wimplicit-fallthrough
    -Wundef
    $<$<CXX_COMPILER_ID:GNU>:-Wuseless-cast -Wduplicated-cond -Wlogical-op>
    $<$<CXX_COMPILER_ID:Clang>:-Wweak-vtables -Wunreachable-code>
    $<$<BOOL:${FLIPPER_WARNINGS_AS_ERRORS}>:-Werror>)
