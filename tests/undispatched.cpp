// flipper's run with each tick's target found another way than by dispatch on every tick, as a
// compiler could have built it: the dispatch proof must name each shape. FLIPPER_UNDISPATCHED says
// which:
//   hoisted  the target read once from the object's vtable, then called on every tick
//   table    the target copied once into a table of the program's own, read on every tick
// Both take the target out of the vtable with g++'s bound member function conversion.

#include "count.hpp"
#include "run.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace {

using flipper::Flipper;
using Tick = Flipper& (*)(Flipper*);

constexpr std::string_view shape = FLIPPER_UNDISPATCHED;
static_assert(shape == "hoisted" || shape == "table", "FLIPPER_UNDISPATCHED: hoisted or table");

/// The address that a call of `tick` on `flipper` would reach, read from its vtable now.
Tick bound_tick(Flipper& flipper)
{
    return (Tick)(flipper.*(&Flipper::tick)); // NOLINT(cppcoreguidelines-pro-type-cstyle-cast)
}

void phase(std::unique_ptr<Flipper> created, std::int32_t iterations)
{
    if (!created) {
        return;
    }
    const std::unique_ptr<Flipper> owner{flipper::hide_dynamic_type(created.release())};
    Flipper* const object = owner.get();
    if constexpr (shape == "hoisted") {
        const Tick tick = bound_tick(*object);
        flipper::repeat_ticks(iterations, [object, tick] { tick(object); });
    } else {
        const auto table = std::make_unique<Tick[]>(1); // NOLINT(cppcoreguidelines-avoid-c-arrays)
        table[0] = bound_tick(*object);
        Tick* const entries = flipper::hide_dynamic_type(table.get());
        flipper::repeat_ticks(iterations, [object, entries] { entries[0](object); });
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::int32_t iterations = flipper::iterations_from_args(argc, argv);
    phase(flipper::HeapFactory::make_flipper(), iterations);
    phase(flipper::HeapFactory::make_periodic_flipper(), iterations);
    return 0;
}
