# flipper_layout: starts every function and every loop of the targets that
# link it on a 64-byte boundary, so that the tick methods and the tick loops
# sit at the same offset within cache lines and fetch blocks whatever else the
# linker places ahead of them. Left to the linker, that placement alone moves
# the time of a tick by about 10% on current x86-64 cores: more than most of
# the differences between compilers and CPUs that the program is run to show.
# Padding ahead of a loop is passed once per phase, never per tick.
option(FLIPPER_PIN_LAYOUT "Start the tick methods and the tick loops on 64-byte boundaries" ON)
add_library(flipper_layout INTERFACE)
if(FLIPPER_PIN_LAYOUT)
    # g++ aligns only the loops it expects to run four times or more, and the
    # loop of the remainder ticks runs at most three.
    target_compile_options(flipper_layout INTERFACE -falign-functions=64 -falign-loops=64
        $<$<CXX_COMPILER_ID:GNU>:--param=align-loop-iterations=1>)
    # clang++ aligns loops as it generates code, which LTO does at link time,
    # in the linker plugin: for each target linked with LTO.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_link_options(flipper_layout INTERFACE
            $<$<BOOL:$<TARGET_PROPERTY:INTERPROCEDURAL_OPTIMIZATION>>:-Wl,-plugin-opt=-align-loops=64>)
    endif()
endif()
