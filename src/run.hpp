#pragma once

#include "flipper.hpp"

#include <cstdint>
#include <memory>
#include <new>

namespace flipper {

/// Exit status of a run that completed.
inline constexpr int exit_success = 0;

/// Exit status of a run stopped because a flipper could not be allocated.
inline constexpr int exit_out_of_memory = 1;

/// Returns `pointer` unchanged while hiding from the optimiser where it came
/// from, so that calls through it stay dispatched by the object's dynamic
/// type. Emits no instruction.
template <class T>
[[nodiscard]] T* hide_dynamic_type(T* pointer) noexcept
{
#if defined(__clang_analyzer__) || defined(FLIPPER_CONTROL_WITHOUT_BARRIER)
    // The analyser would lose track of the object behind the barrier; the
    // dispatch proof's control program is built without it on purpose.
    return pointer;
#elif defined(__GNUC__)
    asm volatile("" : "+r"(pointer));
    return pointer;
#else
    T* volatile opaque = pointer;
    return opaque;
#endif
}

/// Calls `tick` `count` times; never when `count` <= 0.
template <class Tick>
inline void repeat_ticks(std::int32_t count, Tick tick) noexcept
{
    if (count <= 0) {
        return;
    }
    // Four calls per trip keep the loop's own share of the work small;
    // unsigned counters that run down to zero keep that share at one
    // decrement and one branch.
    const auto total = static_cast<std::uint32_t>(count);
    for (auto rest = total % 4; rest != 0; --rest) {
        tick();
    }
    for (auto trips = total / 4; trips != 0; --trips) {
        tick();
        tick();
        tick();
        tick();
    }
}

/// Sends `count` ticks to `flipper`, each one a virtual call; none when
/// `count` <= 0.
inline void send_ticks(Flipper& flipper, std::int32_t count) noexcept
{
    repeat_ticks(count, [&flipper] { flipper.tick(); });
}

/// Ticks `created` `iterations` times through a `Flipper*` and releases it
/// through that pointer. Returns false, sending nothing, when `created` is
/// null.
inline bool run_phase(std::unique_ptr<Flipper> created, std::int32_t iterations) noexcept
{
    if (!created) {
        return false;
    }
    const std::unique_ptr<Flipper> flipper{hide_dynamic_type(created.release())};
    send_ticks(*flipper, iterations);
    return true;
}

/// Creates the flippers of a run on the free store; each returns null when
/// the free store cannot supply one.
struct HeapFactory {
    /// A `Flipper` holding true.
    [[nodiscard]] static std::unique_ptr<Flipper> make_flipper() noexcept
    {
        return std::unique_ptr<Flipper>{new (std::nothrow) Flipper{true}};
    }

    /// A `PeriodicFlipper` holding true with period 3.
    [[nodiscard]] static std::unique_ptr<Flipper> make_periodic_flipper() noexcept
    {
        return std::unique_ptr<Flipper>{new (std::nothrow) PeriodicFlipper{true, 3}};
    }
};

/// Runs the `Flipper` phase, then the `PeriodicFlipper` phase, each with
/// `iterations` ticks, on flippers from `factory`. Returns `exit_success`, or
/// `exit_out_of_memory` as soon as a flipper could not be created.
template <class Factory>
[[nodiscard]] int run(std::int32_t iterations, Factory& factory) noexcept
{
    if (!run_phase(factory.make_flipper(), iterations)) {
        return exit_out_of_memory;
    }
    if (!run_phase(factory.make_periodic_flipper(), iterations)) {
        return exit_out_of_memory;
    }
    return exit_success;
}

/// The program: `run` on flippers from the free store.
[[nodiscard]] int run(std::int32_t iterations) noexcept;

} // namespace flipper
