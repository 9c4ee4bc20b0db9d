// Replaces the program's nothrow allocation function with one that finds the
// free store exhausted at the allocation numbered FLIPPER_FAILING_ALLOCATION
// (from 1), so that the real entry point meets a flipper it cannot create.

#include <cstddef>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    static int allocations = 0;
    if (++allocations == FLIPPER_FAILING_ALLOCATION) {
        return nullptr;
    }
    // The throwing form, so that the release by `delete` matches the allocation.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
