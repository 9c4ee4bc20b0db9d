// flipper's run with each tick's target found another way than by dispatch on every tick, as a
// compiler could have built it: the dispatch proof must name each shape. FLIPPER_UNDISPATCHED says
// which:
//   hoisted  the target read once from the object's vtable, then called on every tick
//   table    the target copied once into a table of the program's own, read on every tick
// Both read the target from the tick's slot of the object's vtable, where the Itanium C++ ABI puts
// it, as a compiler's own code would.

#include "count.hpp"
#include "run.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using flipper::Flipper;
using Tick = Flipper& (*)(Flipper*);

constexpr std::string_view shape = FLIPPER_UNDISPATCHED;
static_assert(shape == "hoisted" || shape == "table", "FLIPPER_UNDISPATCHED: hoisted or table");

/// The address that a call of `tick` on `flipper` would reach, read from its vtable now: the slot
/// after the complete and the deleting destructor.
Tick tick_slot(Flipper& flipper)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the ABI's layout, read on purpose.
    const Tick* const vtable = *reinterpret_cast<const Tick* const*>(&flipper);
    return vtable[2];
}

template <bool Table>
void phase(std::unique_ptr<Flipper> created, std::int32_t iterations)
{
    if (!created) {
        return;
    }
    const std::unique_ptr<Flipper> owner{flipper::hide_dynamic_type(created.release())};
    Flipper* const object = owner.get();
    if constexpr (Table) {
        std::vector<Tick> table{tick_slot(*object)};
        Tick* const entries = flipper::hide_dynamic_type(table.data());
        flipper::repeat_ticks(iterations, [object, entries] { entries[0](object); });
    } else {
        const Tick tick = tick_slot(*object);
        flipper::repeat_ticks(iterations, [object, tick] { tick(object); });
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::int32_t iterations = flipper::iterations_from_args(argc, argv);
    constexpr bool table = shape == "table";
    phase<table>(flipper::HeapFactory::make_flipper(), iterations);
    phase<table>(flipper::HeapFactory::make_periodic_flipper(), iterations);
    return 0;
}
