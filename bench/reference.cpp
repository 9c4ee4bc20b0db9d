// flipper's run with each tick made another way: the same command line, the
// same two objects' updates one after the other and the same tick loop, so
// that timing these beside flipper shows what the virtual call itself costs.
// FLIPPER_REFERENCE names the way:
//   direct  a call to a function that is neither virtual nor inlined
//   table   a call through a C-style table of function pointers that the
//           object points to, as C code dispatches
//   inline  no call: the update itself, after which every store must reach
//           memory, as it does before a call

#include "count.hpp"
#include "fields.hpp"
#include "run.hpp"

#include <cstdint>
#include <string_view>

namespace {

using flipper::bench::Fields;

constexpr std::string_view kind = FLIPPER_REFERENCE;
static_assert(kind == "direct" || kind == "table" || kind == "inline",
              "FLIPPER_REFERENCE: direct, table or inline");

[[gnu::noinline]] void direct_flip(Fields& f) noexcept
{
    flipper::bench::flip(f);
}

[[gnu::noinline]] void direct_periodic_flip(Fields& f) noexcept
{
    flipper::bench::periodic_flip(f);
}

struct TableObject;

/// The operations of a C-style object: its tick, by pointer.
struct Operations {
    void (*tick)(TableObject&) noexcept;
};

struct TableObject {
    const Operations* ops = nullptr;
    Fields fields;
};

void table_flip(TableObject& o) noexcept
{
    flipper::bench::flip(o.fields);
}

void table_periodic_flip(TableObject& o) noexcept
{
    flipper::bench::periodic_flip(o.fields);
}

constexpr Operations flipper_operations{table_flip};
constexpr Operations periodic_flipper_operations{table_periodic_flip};

/// One phase: `iterations` ticks to one object, made the way `kind` says.
template <void (*Update)(Fields&) noexcept, void (*Direct)(Fields&) noexcept, const Operations* Table>
void phase(std::int32_t iterations) noexcept
{
    if constexpr (kind == "table") {
        TableObject object{Table, {}};
        TableObject* const o = flipper::hide_dynamic_type(&object);
        flipper::repeat_ticks(iterations, [o] { o->ops->tick(*o); });
    } else {
        Fields fields;
        Fields* const f = flipper::hide_dynamic_type(&fields);
        if constexpr (kind == "direct") {
            flipper::repeat_ticks(iterations, [f] { Direct(*f); });
        } else {
            flipper::repeat_ticks(iterations, [f] {
                Update(*f);
                flipper::bench::memory_barrier();
            });
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::int32_t iterations = flipper::iterations_from_args(argc, argv);
    phase<flipper::bench::flip, direct_flip, &flipper_operations>(iterations);
    phase<flipper::bench::periodic_flip, direct_periodic_flip, &periodic_flipper_operations>(iterations);
    return 0;
}
