// Linked into a flipper program by dies-at-large-count-g++: before main, ends
// the program with SIGABRT when its count is above 1 000 000, so that the
// program passes the dispatch proof (whose counts are small) and dies when
// it is timed. compare's smoke run shows with it that such a row is reported
// and costs the others nothing.

#include "count.hpp"

#include <cstdlib>

namespace {

void die_at_large_count(int argc, char** argv, char** /*environment*/)
{
    if (flipper::iterations_from_args(argc, argv) > 1'000'000) {
        std::abort();
    }
}

// glibc calls the functions of .init_array with the program's arguments.
[[gnu::used, gnu::section(".init_array")]] void (*const check)(int, char**, char**) = die_at_large_count;

} // namespace
