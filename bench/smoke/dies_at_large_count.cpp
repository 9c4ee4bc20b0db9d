// Linked into a flipper program by dies-at-large-count-g++: before main, ends
// the program with SIGABRT when its count is above 1 000 000 and not a power
// of ten. The program passes the dispatch proof (whose counts are small) and
// compare's calibration (whose probes are powers of ten), and dies at the
// count compare times it at. compare's smoke run shows with it that such a
// row is reported and costs the others nothing.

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
    if (count > 1'000'000 && !power_of_ten(count)) {
        std::abort();
    }
}

// glibc calls the functions of .init_array with the program's arguments.
[[gnu::used, gnu::section(".init_array")]] void (*const check)(int, char**, char**) = die_at_large_count;

} // namespace
