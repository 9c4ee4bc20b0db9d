// Time per tick, in one run: the program's virtual dispatch beside the same
// field updates inlined (no call) and dispatched C-style through a table of
// function pointers. The `tick` counter is the time per tick.

#include "c_dispatch.h"
#include "fields.hpp"
#include "flipper.hpp"
#include "run.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

using flipper::Flipper;
using flipper::PeriodicFlipper;

constexpr std::int32_t batch = 1 << 16;

void set_per_tick(benchmark::State& state)
{
    state.counters["tick"] = benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

/// The program's tick loop, through a `Flipper*` whose dynamic type the
/// compiler cannot see.
template <class Made>
void virtual_dispatch(benchmark::State& state)
{
    const std::unique_ptr<Flipper> owner = [] {
        if constexpr (std::is_same_v<Made, PeriodicFlipper>) {
            return flipper::HeapFactory::make_periodic_flipper();
        } else {
            return flipper::HeapFactory::make_flipper();
        }
    }();
    Flipper* const flipper = flipper::hide_dynamic_type(owner.get());
    for (auto _ : state) {
        flipper::send_ticks(*flipper, batch);
    }
    benchmark::DoNotOptimize(flipper->state());
    set_per_tick(state);
}
BENCHMARK(virtual_dispatch<Flipper>)->Name("virtual/Flipper");
BENCHMARK(virtual_dispatch<PeriodicFlipper>)->Name("virtual/PeriodicFlipper");

/// The same fields, updated in place with no call; the barrier makes each
/// tick's update reach memory, as a call's would.
using flipper::bench::Fields;

template <void (*Update)(Fields&) noexcept>
void inline_update(benchmark::State& state)
{
    Fields fields;
    Fields* const f = flipper::hide_dynamic_type(&fields);
    for (auto _ : state) {
        for (std::int32_t n = 0; n < batch; ++n) {
            Update(*f);
            benchmark::ClobberMemory();
        }
    }
    benchmark::DoNotOptimize(f->state);
    set_per_tick(state);
}
BENCHMARK(inline_update<flipper::bench::flip>)->Name("inline/Flipper");
BENCHMARK(inline_update<flipper::bench::periodic_flip>)->Name("inline/PeriodicFlipper");

/// The C reference: a count-up loop calling through a table of function pointers.
template <bool Periodic>
void c_function_pointer(benchmark::State& state)
{
    c_flipper object{};
    if constexpr (Periodic) {
        c_periodic_flipper_init(&object, true, 3);
    } else {
        c_flipper_init(&object, true);
    }
    c_flipper* const f = flipper::hide_dynamic_type(&object);
    for (auto _ : state) {
        c_send_ticks(f, batch);
    }
    benchmark::DoNotOptimize(f->state);
    set_per_tick(state);
}
BENCHMARK(c_function_pointer<false>)->Name("c_table/Flipper");
BENCHMARK(c_function_pointer<true>)->Name("c_table/PeriodicFlipper");

} // namespace

BENCHMARK_MAIN();
