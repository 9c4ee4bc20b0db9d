#pragma once

#include <cstdint>

namespace flipper::bench {

/// A flipper's fields without its class: what the reference loops update.
struct Fields {
    bool state = true;
    std::int32_t period = 3;
    std::int32_t ticks = 0;
};

/// A `Flipper`'s tick, on bare fields.
inline void flip(Fields& f) noexcept
{
    f.state = !f.state;
}

/// A `PeriodicFlipper`'s tick, on bare fields.
inline void periodic_flip(Fields& f) noexcept
{
    f.ticks += 1;
    if (f.ticks >= f.period) {
        f.state = !f.state;
        f.ticks = 0;
    }
}

/// Makes the compiler finish every store before it and forget what memory
/// holds, as a call it cannot see into would.
inline void memory_barrier() noexcept
{
    asm volatile("" : : : "memory");
}

} // namespace flipper::bench
