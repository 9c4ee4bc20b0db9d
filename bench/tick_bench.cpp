// Time per tick, in one run: the program's virtual dispatch beside the
// reference family (reference.hpp), every row sent by flipper's tick loop.
// The `tick` counter is the time per tick.

#include "flipper.hpp"
#include "reference.hpp"
#include "run.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace {

using flipper::Flipper;
using flipper::PeriodicFlipper;
using flipper::bench::Kind;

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

/// A reference: the same updates, each tick made the `K` way.
template <Kind K, bool Periodic>
void reference(benchmark::State& state)
{
    auto object = flipper::bench::make_object<Periodic>();
    auto* const o = flipper::hide_dynamic_type(&object);
    for (auto _ : state) {
        flipper::bench::send_reference_ticks<K, Periodic>(*o, batch);
    }
    benchmark::DoNotOptimize(o->fields.state);
    set_per_tick(state);
}
BENCHMARK(reference<Kind::direct, false>)->Name("direct/Flipper");
BENCHMARK(reference<Kind::direct, true>)->Name("direct/PeriodicFlipper");
BENCHMARK(reference<Kind::table, false>)->Name("table/Flipper");
BENCHMARK(reference<Kind::table, true>)->Name("table/PeriodicFlipper");
BENCHMARK(reference<Kind::inline_update, false>)->Name("inline/Flipper");
BENCHMARK(reference<Kind::inline_update, true>)->Name("inline/PeriodicFlipper");

} // namespace

BENCHMARK_MAIN();
