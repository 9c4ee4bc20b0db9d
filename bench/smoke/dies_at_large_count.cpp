// Linked into a flipper program by dies-at-large-count-g++: before main, ends
// the program with SIGABRT when its count is above 10 000 and not a power of
// ten. The program passes the dispatch proof (whose counts are 2003 at most)
// and compare's calibration and instruction counts (whose counts are powers
// of ten), and dies at the count compare times it at on any machine that
// ticks faster than 100 ns (the smoke run's count is the ticks of 2 ms, tens
// of times the threshold on current x86-64 cores; a power of ten only where
// the calibration lands on one exactly). compare's smoke run shows with it
// that such a row is reported and costs the others nothing.

#include "count.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

bool power_of_ten(std::int32_t count) noexcept
{
    while (count % 10 == 0 && count > 1) {
        count /= 10;
    }
    return count == 1;
}

void die_at_large_count(int argc, char** argv, char** /*environment*/)
{
    const std::int32_t count = flipper::iterations_from_args(argc, argv);
    if (count > 10'000 && !power_of_ten(count)) {
        std::abort();
    }
}

// glibc calls the functions of .init_array with the program's arguments.
[[gnu::used, gnu::section(".init_array")]] void (*const check)(int, char**, char**) = die_at_large_count;

} // namespace
