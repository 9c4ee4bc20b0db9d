/*
 * Supplies the free-store factory to the run template, which the second argument selects.
 */
#include "run.hpp"

namespace flipper {

int run(std::int32_t iterations) noexcept
{
    HeapFactory factory;
    return run(iterations, factory);
}

} // namespace flipper
