#include "flipper.hpp"

namespace flipper {

// Defined here, not in the header, so that this file alone emits the vtables
// and no caller sees a tick's body when it compiles the tick loop.
Flipper::~Flipper() = default;

Flipper& Flipper::tick() noexcept
{
    invert();
    return *this;
}

PeriodicFlipper::~PeriodicFlipper() = default;

PeriodicFlipper& PeriodicFlipper::tick() noexcept
{
    ticks_ += 1;
    if (ticks_ >= period_) {
        invert();
        ticks_ = 0;
    }
    return *this;
}

} // namespace flipper
